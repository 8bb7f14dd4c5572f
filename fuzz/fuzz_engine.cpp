// libFuzzer target: arbitrary bytes as an event file, read by the columnar engine
// in batches, skipped over, summarised and measured for pulse features, for WD1,
// WD2 with the detected layout
// and WD2 with a named channel count. Small chunk sizes put record boundaries at
// every position of a chunk. Every walk must agree with the others, and the
// same bytes read as a stream, looked ahead, with the file's.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "vesk_arrays/engine/column_reader.hpp"
#include "vesk_arrays/engine/lookahead_source.hpp"
#include "in_memory_file.hpp"

namespace {

using namespace vesk::arrays;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class Records>
std::uint64_t check_batch(const Batch<Records>& batch) {
  if (batch.regular) {
    check(batch.offsets.size() == 0);
  } else {
    check(batch.offsets.size() == batch.events + 1 && batch.offsets.data()[0] == 0);
    check(static_cast<std::size_t>(batch.offsets.data()[batch.events]) == batch.data.size());
    for (std::size_t i = 0; i < batch.events; ++i) check(batch.offsets.data()[i] <= batch.offsets.data()[i + 1]);
  }
  // Touch every sample, so that a wrong length shows as a bad read.
  volatile float sum = 0;
  for (std::size_t i = 0; i < batch.data.size(); ++i) sum = sum + static_cast<float>(batch.data.data()[i]);
  return batch.events;
}

// Reads the file five ways and checks that they meet at the same place.
void read_five_ways(const std::uint8_t* data, std::size_t size, Format format, WD2Layout layout,
                     std::size_t chunk_size, std::uint64_t step) {
  auto opened = ColumnReader::over(in_memory_file(data, size), format, layout, chunk_size);
  auto* reader = std::get_if<ColumnReader>(&opened);
  if (!reader) return;

  std::uint64_t events = 0;
  Stop stop;
  for (std::size_t batches = 0; batches <= size + 1; ++batches) {
    auto [batch, batch_stop] = reader->read(step, 64 + step * 8);
    events += std::visit([](const auto& b) { return check_batch(b); }, batch);
    stop = batch_stop;
    if (!stop.resumable()) break;
  }
  check(!stop.resumable());
  check(stop.at.entry == events && stop.at.offset <= size);

  // Whole, in one batch: its columns are sized from the first record for the
  // rest of the input, the large-block branch for inputs of some KiB.
  check(reader->rewind() == 0);
  auto [whole, whole_stop] = reader->read(UINT64_MAX, UINT64_MAX);
  check(std::visit([](const auto& b) { return check_batch(b); }, whole) == events);
  check(whole_stop.kind == stop.kind && whole_stop.at.offset == stop.at.offset);

  check(reader->rewind() == 0);
  auto [summary, scan_stop] = reader->scan();
  check(std::visit([](const auto& s) { return s.events; }, summary) == events);
  check(scan_stop.kind == stop.kind && scan_stop.at.offset == stop.at.offset);

  check(reader->rewind() == 0);
  Stop skip_stop = reader->skip(events / 2);
  check(skip_stop.resumable() || events == 0);
  check(reader->skip(UINT64_MAX).at.entry == events);

  check(reader->rewind() == 0);
  PulseSettings settings;
  settings.baseline_stop = step * 3;
  settings.window_start = step;
  settings.negative = step % 2 == 0;
  settings.has_threshold = true;
  std::uint64_t measured = 0;
  Stop pulse_stop;
  for (std::size_t batches = 0; batches <= size + 1; ++batches) {
    auto [batch, batch_stop] = reader->read_pulses(settings, step, 64 + step * 8);
    measured += std::visit([](const auto& b) { return b.events; }, batch);
    pulse_stop = batch_stop;
    if (!pulse_stop.resumable()) break;
  }
  check(measured == events && pulse_stop.kind == stop.kind && pulse_stop.at.offset == stop.at.offset);
}

// The input as a stream that only reads forward, in pieces of its own, as a
// pipe or a decompressor gives it.
class ForwardStream final : public ByteSource {
 public:
  ForwardStream(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}

  ReadResult read_some(std::byte* destination, std::size_t count) override {
    std::size_t bytes = std::min({count, size_ - offset_, piece_});
    std::memcpy(destination, data_ + offset_, bytes);
    offset_ += bytes;
    return {bytes, 0};
  }
  bool seekable() const override { return false; }
  int seek(std::uint64_t) override { return ESPIPE; }
  std::optional<std::uint64_t> size() override { return std::nullopt; }
  ReadResult read_at(std::uint64_t, std::uint64_t, std::byte*, std::size_t) const override { return {0, ESPIPE}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Reads the input as a file and as a stream, stopping at damage or reading past
// it, and checks that both take the same events and stop at the same place.
void read_as_stream(const std::uint8_t* data, std::size_t size, Format format, WD2Layout layout,
                    std::size_t chunk_size, bool skip_damage) {
  auto from_file = ColumnReader::over(in_memory_file(data, size), format, layout, chunk_size);
  auto stream = std::make_unique<LookaheadSource>(std::make_unique<ForwardStream>(data, size, chunk_size / 3 + 1));
  auto from_stream = ColumnReader::over(std::move(stream), format, layout, chunk_size);
  auto* file_reader = std::get_if<ColumnReader>(&from_file);
  auto* stream_reader = std::get_if<ColumnReader>(&from_stream);
  check((file_reader == nullptr) == (stream_reader == nullptr));
  if (!file_reader) {
    check(std::get<Stop>(from_file).kind == std::get<Stop>(from_stream).kind);
    return;
  }
  if (skip_damage) {
    file_reader->skip_damage();
    stream_reader->skip_damage();
  }
  auto [file_batch, file_stop] = file_reader->read(UINT64_MAX, UINT64_MAX);
  auto [stream_batch, stream_stop] = stream_reader->read(UINT64_MAX, UINT64_MAX);
  auto events = [](const auto& batch) { return check_batch(batch); };
  check(std::visit(events, file_batch) == std::visit(events, stream_batch));
  check(file_stop.kind == stream_stop.kind && file_stop.at.offset == stream_stop.at.offset &&
        file_stop.at.entry == stream_stop.at.entry);
  auto file_damage = file_reader->take_damage();
  auto stream_damage = stream_reader->take_damage();
  check(file_damage.size() == stream_damage.size());
  for (std::size_t i = 0; i < file_damage.size(); ++i) {
    check(file_damage[i].offset == stream_damage[i].offset && file_damage[i].length == stream_damage[i].length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the chunk size and the batch step; the rest is the file.
  std::size_t chunk_size = 32 + data[0] % 97;
  std::uint64_t step = 1 + data[1] % 7;
  data += 2;
  size -= 2;
  try {
    read_five_ways(data, size, Format::WD1, {}, chunk_size, step);
    read_five_ways(data, size, Format::WD2, {}, chunk_size, step);
    read_five_ways(data, size, Format::WD2, {static_cast<std::int32_t>(1 + step % 3), false}, chunk_size, step);
    // The multi-channel layout asked for: with the first record's count, and with 1.
    read_five_ways(data, size, Format::WD2, {static_cast<std::int32_t>(step % 2), true}, chunk_size, step);
    read_as_stream(data, size, Format::WD1, {}, chunk_size, step % 2 == 0);
    read_as_stream(data, size, Format::WD2, {}, chunk_size, step % 2 == 1);
  } catch (const std::bad_alloc&) {
    // The engine's one exception; the Python layer turns it into MemoryError.
  }
  return 0;
}
