// Finding where valid records resume after damage: a scan, byte by byte, of a
// window of the file for the first offset at which a chain of records starts,
// or, near the file's end, a tail of records that follow one another to it.
#include "resync.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <variant>

namespace vesk::arrays {

namespace {

// Bytes scanned per pread; damage is mostly a few pages, seldom megabytes.
constexpr std::size_t kWindowSize = std::size_t{1} << 20;

template <class Records>
std::optional<std::size_t> length_of(const Records& records, const typename Records::Header& header) {
  auto length_or_fault = records.payload_length(header);
  if (auto* length = std::get_if<std::size_t>(&length_or_fault)) return *length;
  return std::nullopt;
}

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

// Whether the records after the first one, whose header and payload length are
// given, carry the chain on (see find_chain), or end the file after a tail.
// Headers within `window` are read from it: a scan of zeroed bytes meets a
// record the format holds at nearly every offset, and a read for each would
// cost more than the rest of the walk.
template <class Records>
Run chain_continues(const ChunkReader& source, const Records& records, const Window& window, std::uint64_t offset,
                    typename Records::Header previous, std::size_t length, std::uint64_t file_size,
                    std::uint32_t chain_length, int& error) {
  const std::size_t header_size = records.header_size();
  std::uint64_t next = offset + header_size + length;
  std::uint32_t whole = 1;
  auto at_the_end = [&](std::uint32_t records_there) {
    return records_there >= kTailRecords ? Run::Tail : Run::Broken;
  };
  wd2::HeaderBytes bytes{};  // room for the larger of the formats' headers
  while (whole < chain_length) {
    if (file_size - next < header_size) return at_the_end(whole);  // the end, or a header cut short there
    const std::byte* header_bytes = bytes.data();
    if (next + header_size <= window.start + window.size) {
      header_bytes = window.bytes + (next - window.start);
    } else {
      ReadResult got = source.read_at(next, bytes.data(), header_size);
      // A header beyond what a stream's look-ahead holds (lookahead_source.hpp)
      // is as good as none: only a chain of records seen vouches for itself.
      if (got.error && got.error != ENOBUFS) {
        error = got.error;
        return Run::Broken;
      }
      if (got.bytes < header_size) return Run::Broken;  // the file shrank meanwhile
    }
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

}  // namespace

template <class Records>
bool holds_record(const Records& records, const std::byte* header_bytes, std::uint64_t offset,
                  std::uint64_t file_size) {
  auto length = length_of(records, records.decode(header_bytes));
  return length && offset <= file_size && file_size - offset >= records.header_size() + *length;
}

template <class Records>
ChainSearch find_chain(const ChunkReader& source, const Records& records, std::uint64_t from, std::uint64_t to,
                       std::uint64_t file_size, std::uint32_t length) {
  const std::size_t header_size = records.header_size();
  if (file_size < header_size) return {};
  to = std::min(to, file_size - header_size + 1);  // a chain starts with a whole header
  if (from >= to) return {};
  // No larger than the search: a check at one offset reads one header's worth.
  const std::size_t window_size = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, to - from));
  std::unique_ptr<std::byte[]> window(new std::byte[window_size + header_size]);
  std::optional<std::uint64_t> tail;
  for (std::uint64_t start = from; start < to; start += window_size) {
    std::size_t offsets = static_cast<std::size_t>(std::min<std::uint64_t>(window_size, to - start));
    ReadResult got = source.read_at(start, window.get(), offsets + header_size - 1);
    if (got.error) return {std::nullopt, std::nullopt, got.error};
    if (got.bytes < header_size) break;  // the file shrank meanwhile
    offsets = std::min(offsets, got.bytes - header_size + 1);
    for (std::size_t i = 0; i < offsets; ++i) {
      std::uint64_t offset = start + i;
      if (!holds_record(records, window.get() + i, offset, file_size)) continue;
      auto header = records.decode(window.get() + i);
      int error = 0;
      Window read{window.get(), start, got.bytes};
      Run run = chain_continues(source, records, read, offset, header, *length_of(records, header), file_size,
                                length, error);
      if (error) return {std::nullopt, std::nullopt, error};
      if (run == Run::Chain) return {offset, std::nullopt, 0};
      if (run == Run::Tail && !tail) tail = offset;
    }
  }
  return {std::nullopt, tail, 0};
}

template ChainSearch find_chain<WD1Records>(const ChunkReader&, const WD1Records&, std::uint64_t, std::uint64_t,
                                            std::uint64_t, std::uint32_t);
template ChainSearch find_chain<WD2Records>(const ChunkReader&, const WD2Records&, std::uint64_t, std::uint64_t,
                                            std::uint64_t, std::uint32_t);
template bool holds_record<WD1Records>(const WD1Records&, const std::byte*, std::uint64_t, std::uint64_t);
template bool holds_record<WD2Records>(const WD2Records&, const std::byte*, std::uint64_t, std::uint64_t);

}  // namespace vesk::arrays
