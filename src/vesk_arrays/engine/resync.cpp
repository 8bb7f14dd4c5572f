// Finding where valid records resume after damage: a scan, byte by byte, of a
// window of the file for the first offset at which a chain of records starts,
// or, near the file's end, a tail of records that follow one another to it;
// and, between damage and there, records too few for a chain that still vouch
// for themselves.
#include "resync.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <type_traits>
#include <variant>

namespace vesk::arrays {

namespace {

// Bytes scanned per pread: a first window that holds a few pages of damage and
// the chain behind them, which is where records mostly resume, then larger ones
// for the seldom damage of megabytes.
constexpr std::size_t kFirstWindowSize = std::size_t{64} << 10;
constexpr std::size_t kWindowSize = std::size_t{1} << 20;

template <class Records>
std::optional<std::size_t> length_of(const Records& records, const typename Records::Header& header) {
  auto length_or_fault = records.payload_length(header);
  if (auto* length = std::get_if<std::size_t>(&length_or_fault)) return *length;
  return std::nullopt;
}

}  // namespace

template <class Records>
bool holds_record(const Records& records, const std::byte* header_bytes, std::uint64_t offset,
                  std::uint64_t file_size) {
  auto length = length_of(records, records.decode(header_bytes));
  return length && offset <= file_size && file_size - offset >= records.header_size() + *length;
}

namespace {

// The bytes of the file at [start, start + size) already read.
struct Window {
  const std::byte* bytes;
  std::uint64_t start;
  std::size_t size;
};

// How the records after a first one go on (see chain_continues).
enum class Run {
  Chain,   // a whole chain
  Tail,    // fewer, but at least kTailRecords, up to the file's end
  Broken,  // a record that does not follow, or bytes that hold none
};

// The header at `offset`, whole in the file: from `window` when it holds it,
// else read into `room`. Null where the read failed (`error`) or found fewer
// bytes (the file shrank meanwhile).
const std::byte* header_at(const ChunkReader& source, const Window& window, std::uint64_t offset,
                           std::size_t header_size, wd2::HeaderBytes& room, int& error) {
  if (offset >= window.start && offset + header_size <= window.start + window.size) {
    return window.bytes + (offset - window.start);
  }
  ReadResult got = source.read_at(offset, room.data(), header_size);
  // A header beyond what a stream's look-ahead holds (lookahead_source.hpp) is
  // as good as none: only records seen vouch for themselves.
  if (got.error && got.error != ENOBUFS) error = got.error;
  return got.error || got.bytes < header_size ? nullptr : room.data();
}

// Where the headers of a chain may be read from.
enum class Reach {
  File,    // anywhere in the file
  Window,  // only the window scanned: a header beyond it breaks the chain
};

// Whether the records after the first one, whose header and payload length are
// given, carry the chain on (see find_chain), or end the file after a tail.
// Headers within `window` are read from it: a scan of zeroed bytes meets a
// record the format holds at nearly every offset, and a read for each would
// cost more than the rest of the walk.
template <class Records>
Run chain_continues(const ChunkReader& source, const Records& records, const Window& window, std::uint64_t offset,
                    typename Records::Header previous, std::size_t length, std::uint64_t file_size,
                    std::uint32_t chain_length, Reach reach, int& error) {
  const std::size_t header_size = records.header_size();
  std::uint64_t next = offset + header_size + length;
  std::uint32_t whole = 1;
  auto at_the_end = [&](std::uint32_t records_there) {
    return records_there >= kTailRecords ? Run::Tail : Run::Broken;
  };
  wd2::HeaderBytes bytes{};  // room for the larger of the formats' headers
  while (whole < chain_length) {
    if (file_size - next < header_size) return at_the_end(whole);  // the end, or a header cut short there
    if (reach == Reach::Window && (next < window.start || next + header_size > window.start + window.size)) {
      return Run::Broken;
    }
    const std::byte* header_bytes = header_at(source, window, next, header_size, bytes, error);
    if (!header_bytes) return Run::Broken;
    auto header = records.decode(header_bytes);
    if (!records.follows(previous, header)) return Run::Broken;
    auto next_length = length_of(records, header);
    if (!next_length) return Run::Broken;
    // A record of the run cut short at the end.
    if (file_size - next < header_size + *next_length) return at_the_end(whole + 1);
    whole += 1;
    previous = header;
    next += header_size + *next_length;
  }
  return Run::Chain;
}

// Calls `visit(offset, header_bytes, window, error)` for each offset in
// [from, to), in order, at which a record the format holds lies whole in the
// file of `file_size` bytes, until it returns true or sets `error`. The file is
// read a window at a time. Returns the error number of a failed read, or 0.
template <class Records, class Visit>
int scan_records(const ChunkReader& source, const Records& records, std::uint64_t from, std::uint64_t to,
                 std::uint64_t file_size, Visit&& visit) {
  const std::size_t header_size = records.header_size();
  if (file_size < header_size) return 0;
  to = std::min(to, file_size - header_size + 1);  // a record starts with a whole header
  if (from >= to) return 0;
  // No larger than the search: a check at one offset reads one header's worth.
  std::size_t window_size = static_cast<std::size_t>(std::min<std::uint64_t>(kFirstWindowSize, to - from));
  std::unique_ptr<std::byte[]> window(new std::byte[window_size + header_size]);
  for (std::uint64_t start = from; start < to; start += window_size) {
    if (start > from && window_size < kWindowSize && to - start > window_size) {
      window_size = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, to - start));
      window.reset(new std::byte[window_size + header_size]);
    }
    std::size_t offsets = static_cast<std::size_t>(std::min<std::uint64_t>(window_size, to - start));
    ReadResult got = source.read_at(start, window.get(), offsets + header_size - 1);
    if (got.error) return got.error;
    if (got.bytes < header_size) break;  // the file shrank meanwhile
    offsets = std::min(offsets, got.bytes - header_size + 1);
    const Window read{window.get(), start, got.bytes};
    for (std::size_t i = 0; i < offsets; ++i) {
      std::uint64_t offset = start + i;
      if (!holds_record(records, window.get() + i, offset, file_size)) continue;
      int error = 0;
      bool done = visit(offset, window.get() + i, read, error);
      if (error) return error;
      if (done) return 0;
    }
  }
  return 0;
}

// A WD1 header holds its counter behind its size and board, which damage that
// ends inside the header and reaches the counter changes first.
template <class Records>
constexpr bool counter_behind_length = std::is_same_v<Records, WD1Records>;

template <class Records>
ChainSearch search_chain(const ChunkReader& source, const Records& records, std::uint64_t from, std::uint64_t to,
                         std::uint64_t file_size, std::uint32_t length, Reach reach) {
  ChainSearch search;
  search.error = scan_records(source, records, from, to, file_size,
                              [&](std::uint64_t offset, const std::byte* header_bytes, const Window& window,
                                  int& error) {
                                auto header = records.decode(header_bytes);
                                Run run = chain_continues(source, records, window, offset, header,
                                                          *length_of(records, header), file_size, length, reach,
                                                          error);
                                if (run == Run::Chain) search.found = offset;
                                if (run == Run::Tail && !search.tail) search.tail = offset;
                                return run == Run::Chain;
                              });
  if (search.error) return {std::nullopt, std::nullopt, search.error};
  if (search.found) search.tail.reset();
  return search;
}

}  // namespace

template <class Records>
ChainSearch find_chain(const ChunkReader& source, const Records& records, std::uint64_t from, std::uint64_t to,
                       std::uint64_t file_size, std::uint32_t length) {
  return search_chain(source, records, from, to, file_size, length, Reach::File);
}

template <class Records>
ChainSearch find_chain_nearby(const ChunkReader& source, const Records& records, std::uint64_t from,
                              std::uint64_t to, std::uint64_t file_size) {
  // Within the first window only: beyond it, a scan byte by byte costs more than
  // the reads it saves, and records too long for a chain in it are read anyway.
  ChainSearch within = search_chain(source, records, from, std::min<std::uint64_t>(to, from + kFirstWindowSize),
                                    file_size, kChainRecords, Reach::Window);
  if (within.error || within.found) return within;
  return find_chain(source, records, from, to, file_size);
}

template <class Records>
ShortRunSearch find_short_run(const ChunkReader& source, const Records& records, std::uint64_t from,
                              std::uint64_t to, std::uint64_t file_size, const Neighbours<Records>& neighbours) {
  const std::size_t header_size = records.header_size();
  ShortRunSearch search;
  using Header = typename Records::Header;
  const auto& before = neighbours.before;
  const auto& after = neighbours.after;
  // A writer that restarted counts from 0 again, with the same settings.
  auto restarts = [&](const Header& earlier, const Header& later) {
    return records.counter(later) == 0 && records.same_settings(earlier, later);
  };
  auto between_neighbours = [&](const Header& header) {
    if (before && !later_of_the_run(records, *before, header) && !restarts(*before, header)) return false;
    return !after || later_of_the_run(records, header, *after) || restarts(header, *after);
  };
  search.error = scan_records(
      source, records, from, to, file_size,
      [&](std::uint64_t offset, const std::byte* header_bytes, const Window& window, int& error) {
        auto header = records.decode(header_bytes);
        if (!between_neighbours(header)) return false;
        std::uint64_t end = offset + header_size + *length_of(records, header);
        if (end > neighbours.resume) return false;
        if (end == file_size || (end == neighbours.resume && after && restarts(header, *after))) {
          // Right behind `before`, with no damaged bytes between, it is a lost
          // trigger or a damaged counter, which nothing tells apart.
          if (!counter_behind_length<Records> || !before || offset == neighbours.before_end) return false;
          // Fewer triggers on than the file has room for records (bytes deleted
          // with the damage may have held some): a counter damaged in its high
          // bits seems far ahead.
          std::uint64_t ahead = static_cast<std::uint32_t>(records.counter(header) - records.counter(*before));
          if (ahead > file_size / header_size) return false;
          search.found = offset;
          return true;
        }
        if (file_size - end < header_size) return false;
        wd2::HeaderBytes bytes{};
        const std::byte* next = header_at(source, window, end, header_size, bytes, error);
        if (!next || !records.follows(header, records.decode(next))) return false;
        search.found = offset;
        return true;
      });
  if (search.error) search.found.reset();
  return search;
}

template ShortRunSearch find_short_run<WD1Records>(const ChunkReader&, const WD1Records&, std::uint64_t, std::uint64_t,
                                                   std::uint64_t, const Neighbours<WD1Records>&);
template ShortRunSearch find_short_run<WD2Records>(const ChunkReader&, const WD2Records&, std::uint64_t, std::uint64_t,
                                                   std::uint64_t, const Neighbours<WD2Records>&);
template ChainSearch find_chain<WD1Records>(const ChunkReader&, const WD1Records&, std::uint64_t, std::uint64_t,
                                            std::uint64_t, std::uint32_t);
template ChainSearch find_chain<WD2Records>(const ChunkReader&, const WD2Records&, std::uint64_t, std::uint64_t,
                                            std::uint64_t, std::uint32_t);
template ChainSearch find_chain_nearby<WD1Records>(const ChunkReader&, const WD1Records&, std::uint64_t,
                                                   std::uint64_t, std::uint64_t);
template ChainSearch find_chain_nearby<WD2Records>(const ChunkReader&, const WD2Records&, std::uint64_t,
                                                   std::uint64_t, std::uint64_t);
template bool holds_record<WD1Records>(const WD1Records&, const std::byte*, std::uint64_t, std::uint64_t);
template bool holds_record<WD2Records>(const WD2Records&, const std::byte*, std::uint64_t, std::uint64_t);

}  // namespace vesk::arrays
