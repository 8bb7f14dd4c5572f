// One run read by several threads into the same columns: a run of records of
// one length is split at record boundaries into parts, each read by a reader
// of its own into its slice of the columns (so that its pages fault in that
// thread). Whatever does not fit that picture (a part that meets a record of
// another length, an error, the file's end) is read again by the calling
// thread from the first part that was not whole, so results, warnings and
// errors are those of one thread reading the run from its start.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "column_reader.hpp"

namespace vesk::arrays {

namespace {

// A part smaller than this gains less from its thread than the thread costs.
constexpr std::uint64_t kPartBytes = std::uint64_t{8} << 20;

// Offsets that say where each event of a regular batch starts, and its end.
template <class Records>
void start_offsets(Batch<Records>& batch) {
  std::size_t values = batch.events ? batch.data.size() / batch.events : 0;
  batch.offsets.reserve(batch.events + 1);
  for (std::size_t event = 0; event <= batch.events; ++event) {
    batch.offsets.push_back(static_cast<std::int64_t>(event * values));
  }
  batch.regular = false;
}

// Appends the events of `rest` to `whole`, as one batch read in one go would hold them.
template <class Records>
void append(Batch<Records>& whole, Batch<Records>& rest) {
  if (rest.events == 0) return;
  if (whole.events == 0) {
    whole = std::move(rest);
    return;
  }
  if (whole.regular && !(rest.regular && rest.samples == whole.samples)) start_offsets(whole);
  if (!whole.regular) {
    if (rest.regular) start_offsets(rest);
    auto base = static_cast<std::int64_t>(whole.data.size());
    whole.offsets.reserve(whole.offsets.size() + rest.events);
    for (std::size_t event = 1; event <= rest.events; ++event) whole.offsets.push_back(base + rest.offsets.data()[event]);
  }
  whole.columns.extend(rest.columns);
  whole.data.reserve(whole.data.size() + rest.data.size());
  if (rest.data.size()) std::memcpy(whole.data.end(), rest.data.data(), rest.data.size() * sizeof(*rest.data.data()));
  whole.data.commit(rest.data.size());
  whole.events += rest.events;
}

}  // namespace

std::optional<ColumnReader> ColumnReader::another_at(Position at) const {
  FileDescriptor file = source_.reopen();
  if (file.get() < 0) return std::nullopt;
  ColumnReader reader(ChunkReader(std::move(file), source_.chunk_size()), records_);
  if (reader.source_.seek(at.offset)) return std::nullopt;
  reader.at_ = at;
  return reader;
}

std::optional<std::uint64_t> ColumnReader::record_bytes_at(std::uint64_t offset) const {
  return std::visit(
      [&](const auto& records) -> std::optional<std::uint64_t> {
        std::byte header_bytes[std::max(wd1::kHeaderSize, wd2::kMultiChannelHeaderSize)];
        std::size_t header_size = records.header_size();
        ReadResult got = source_.read_at(offset, header_bytes, header_size);
        if (got.error || got.bytes < header_size) return std::nullopt;
        auto length = records.payload_length(records.decode(header_bytes));
        if (!std::holds_alternative<std::size_t>(length)) return std::nullopt;
        return header_size + std::get<std::size_t>(length);
      },
      records_);
}

std::pair<AnyBatch, Stop> ColumnReader::read_parallel(std::uint64_t max_events, std::uint64_t max_bytes,
                                                      unsigned threads) {
  // The parts need a file of known size that each thread opens anew; a file
  // object or a decompressed stream is read by this thread alone.
  if (threads <= 1 || finished_ || !source_.sized() || !source_.reopenable()) return read(max_events, max_bytes);
  return std::visit([&](const auto& records) { return read_in_parts(max_events, max_bytes, threads, records); },
                    records_);
}

template <class Records>
std::pair<AnyBatch, Stop> ColumnReader::read_in_parts(std::uint64_t max_events, std::uint64_t max_bytes,
                                                      unsigned threads, const Records& records) {
  using Sample = typename Records::Sample;
  const Position start = at_;
  const auto record_bytes = record_bytes_at(start.offset);
  if (!record_bytes || *record_bytes == 0) return read(max_events, max_bytes);
  const std::uint64_t length = *record_bytes;
  // A batch holds its first record whatever its length, and then as many as fit.
  const std::uint64_t events =
      std::min({max_events, std::max<std::uint64_t>(1, max_bytes / length), source_.bytes_left(0) / length});
  const auto parts = static_cast<unsigned>(std::min<std::uint64_t>({threads, events, events * length / kPartBytes}));
  if (parts <= 1) return read(max_events, max_bytes);
  auto first_of = [&](unsigned part) { return events * part / parts; };
  // A file of records of one length starts every part, and ends, with one.
  for (unsigned part = 1; part <= parts; ++part) {
    std::uint64_t entry = part < parts ? first_of(part) : events - 1;
    if (record_bytes_at(start.offset + entry * length) != length) return read(max_events, max_bytes);
  }

  const std::size_t values = (length - records.header_size()) / sizeof(Sample);
  Batch<Records> whole;
  whole.columns.reserve(events);
  whole.data.reserve(events * values);

  struct Part {
    std::optional<std::pair<AnyBatch, Stop>> result;
    Position end;
  };
  std::vector<Part> results(parts);
  auto read_part = [&](unsigned part) {
    std::uint64_t first = first_of(part), count = first_of(part + 1) - first;
    try {
      auto reader = another_at({start.entry + first, start.offset + first * length});
      if (!reader) return;
      Batch<Records> views;
      views.columns = whole.columns.view(first, count);
      views.data = whole.data.view(first * values, count * values);
      AnyBatch into(std::move(views));
      results[part].result = reader->read(count, UINT64_MAX, &into);
      results[part].end = reader->at_;
    } catch (...) {
      // Out of memory, most likely: the calling thread reads this part again and meets it itself.
      results[part].result.reset();
    }
  };
  std::vector<std::thread> workers;
  try {
    workers.reserve(parts - 1);
    for (unsigned part = 1; part < parts; ++part) workers.emplace_back(read_part, part);
  } catch (const std::exception&) {
    // Parts without a thread are read by the calling thread below.
  }
  read_part(0);
  for (auto& worker : workers) worker.join();

  // The parts read whole, from the first on, hold exactly the events one reader would.
  std::uint64_t whole_events = 0;
  for (unsigned part = 0; part < parts && results[part].result; ++part) {
    auto& [batch, stop] = *results[part].result;
    auto& filled = std::get<Batch<Records>>(batch);
    std::uint64_t end = first_of(part + 1);
    bool in_place = !filled.columns.owned() && !filled.data.owned();
    if (!stop.resumable() || !in_place || !filled.regular || filled.events != end - whole_events ||
        filled.samples != std::get<Batch<Records>>(results[0].result->first).samples ||
        results[part].end.offset != start.offset + end * length) {
      break;
    }
    whole.samples = filled.samples;
    whole_events = end;
  }
  whole.columns.commit(whole_events);
  whole.data.commit(whole_events * values);
  whole.events = whole_events;
  results.clear();  // their views and offsets

  // The rest, from the end of the whole parts, by this thread: normally no more
  // than the stop at the end of the file.
  Position resume{start.entry + whole_events, start.offset + whole_events * length};
  if (int error = source_.seek(resume.offset)) {
    Stop stop;
    stop.kind = Stop::Kind::Os;
    stop.at = resume;
    stop.os_error = error;
    finished_ = stop;
  }
  at_ = resume;
  // After the whole parts, a record that does not fit in what is left of
  // max_bytes ends the batch, as it would have for one reader (a record the
  // format cannot hold, or cut short, stops it before its length counts).
  std::uint64_t bytes_left = max_bytes > whole_events * length ? max_bytes - whole_events * length : 0;
  auto next_bytes = record_bytes_at(resume.offset);
  if (whole_events > 0 && !finished_ && next_bytes && *next_bytes > bytes_left) {
    Stop limit;
    limit.at = resume;
    return {AnyBatch(std::move(whole)), limit};
  }
  auto [rest, stop] = read(max_events - whole_events, bytes_left);
  append(whole, std::get<Batch<Records>>(rest));
  whole.columns.shrink_to_fit();
  whole.data.shrink_to_fit();
  whole.offsets.shrink_to_fit();
  return {AnyBatch(std::move(whole)), stop};
}

}  // namespace vesk::arrays
