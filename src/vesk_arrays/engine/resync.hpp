// Finding where valid records resume after damage. WD1 and WD2 have no markers
// between records, so a place to resume is an offset from which a chain of
// records vouches for itself; the format rules that judge each record are the
// core's, asked through the Records types of record_formats.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "chunk_reader.hpp"
#include "record_formats.hpp"

namespace vesk::arrays {

// Records a chain needs to be believed: fewer, in files of small records full of
// zeros, line up by chance often enough to matter.
constexpr std::uint32_t kChainRecords = 4;
// A record is in a run when this many records in a row before it each followed
// the one before them: from there on, one that does not follow must be vouched for.
constexpr std::uint32_t kRunRecords = 2;

// Records of a run too short for a chain that still vouch for one another:
// they follow one another right up to the file's end, with nothing after the
// last (or only a record of the run cut short there).
constexpr std::uint32_t kTailRecords = 2;

// Whether `later` may be a later record of the run of `earlier`, with
// triggers lost between: a counter ahead and the same settings.
template <class Records>
bool later_of_the_run(const Records& records, const typename Records::Header& earlier,
                      const typename Records::Header& later) {
  return records.precedes(earlier, later) && records.same_settings(earlier, later);
}

// A place to resume, or the error number of a failed read.
struct ChainSearch {
  std::optional<std::uint64_t> found;  // the offset of the first record of the chain
  // Where no chain starts: the first offset from which kTailRecords or more
  // records, fewer than a chain, follow one another up to the file's end.
  std::optional<std::uint64_t> tail;
  int error = 0;
};

// The first offset in [from, to) at which a chain of records starts: each
// header one the format holds, each record whole in the file of `file_size`
// bytes, each following the one before it (the next counter, the same board,
// period and channels: Records::follows), `length` of them. Reads with pread,
// so the reader's own position is untouched. Without a chain, also the first
// tail (see ChainSearch::tail).
template <class Records>
ChainSearch find_chain(const ChunkReader& source, const Records& records, std::uint64_t from, std::uint64_t to,
                       std::uint64_t file_size, std::uint32_t length = kChainRecords);

// An offset in [from, to) at which a chain of records starts, as find_chain
// finds them, for a reader that wants one near `from`, not the first: the first
// chain that lies within the first window of the file read for the scan, or
// without one the first of all. Where damage lies among samples that the format
// would take for lengths, the first chain can cost a read for nearly every
// offset before it, each to a header far away.
template <class Records>
ChainSearch find_chain_nearby(const ChunkReader& source, const Records& records, std::uint64_t from,
                              std::uint64_t to, std::uint64_t file_size);

// What records found between damaged bytes must agree with: the last record
// taken before the damage (`before`, which ends at `before_end`) and the first
// record where valid records resume after it (`after`, at `resume`), where
// there are such. With no record there, `resume` is the end of the file.
template <class Records>
struct Neighbours {
  std::optional<typename Records::Header> before;
  std::uint64_t before_end = 0;
  std::optional<typename Records::Header> after;
  std::uint64_t resume = 0;
};

// A place where records too few for a chain resume, or the error number of a failed read.
struct ShortRunSearch {
  std::optional<std::uint64_t> found;
  int error = 0;
};

// The first offset in [from, to) at which a record lies whose end, at or
// before `neighbours.resume`, meets a header that follows it: the next counter
// and the same settings vouch for its length and its counter, as the damage
// around it cannot. Its counter must lie between the neighbours' (a later
// record of the run than `before`, an earlier one than `after`; or it, or
// `after`, counts from 0 again, as a restarted writer does). A WD1 record may
// also end at the end of the file, or where `after` counts from 0 again, with
// damaged bytes before it and its counter fewer records ahead of `before` than
// the file has room for: damage that reached its counter would have changed
// its size and board before it. A WD2 header starts with its counter, which
// damage ending in it may change alone, so a WD2 record needs a header after it.
template <class Records>
ShortRunSearch find_short_run(const ChunkReader& source, const Records& records, std::uint64_t from,
                              std::uint64_t to, std::uint64_t file_size, const Neighbours<Records>& neighbours);

// The bytes at `offset` hold a header that the format holds and whose record
// ends within a file of `file_size` bytes; `header_bytes` are the header's.
template <class Records>
bool holds_record(const Records& records, const std::byte* header_bytes, std::uint64_t offset,
                  std::uint64_t file_size);

extern template ChainSearch find_chain<WD1Records>(const ChunkReader&, const WD1Records&, std::uint64_t,
                                                   std::uint64_t, std::uint64_t, std::uint32_t);
extern template ChainSearch find_chain<WD2Records>(const ChunkReader&, const WD2Records&, std::uint64_t,
                                                   std::uint64_t, std::uint64_t, std::uint32_t);
extern template ChainSearch find_chain_nearby<WD1Records>(const ChunkReader&, const WD1Records&, std::uint64_t,
                                                          std::uint64_t, std::uint64_t);
extern template ChainSearch find_chain_nearby<WD2Records>(const ChunkReader&, const WD2Records&, std::uint64_t,
                                                          std::uint64_t, std::uint64_t);
extern template ShortRunSearch find_short_run<WD1Records>(const ChunkReader&, const WD1Records&, std::uint64_t,
                                                          std::uint64_t, std::uint64_t,
                                                          const Neighbours<WD1Records>&);
extern template ShortRunSearch find_short_run<WD2Records>(const ChunkReader&, const WD2Records&, std::uint64_t,
                                                          std::uint64_t, std::uint64_t,
                                                          const Neighbours<WD2Records>&);
extern template bool holds_record<WD1Records>(const WD1Records&, const std::byte*, std::uint64_t, std::uint64_t);
extern template bool holds_record<WD2Records>(const WD2Records&, const std::byte*, std::uint64_t, std::uint64_t);

}  // namespace vesk::arrays
