// A look-ahead window over a stream (a decompressor, a file object that cannot
// seek or say its size), so that the damage watch can judge its records as it
// judges a file's: it sees a record's end, the next header and a chain of records
// before the reader takes them, and where the stream ends once that is near.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "byte_source.hpp"

namespace vesk::arrays {

// Reads the stream forward only, into a ring of kWindow bytes, and serves the
// reader's reads and the watch's read_at() from it: nothing is read twice and the
// stream is never asked to seek back. The ring keeps kBehind bytes behind the
// reader (its chunk and the record before it, which the watch reads again) and is
// topped up to its end whenever the size is asked, so that the stream's end is
// known whenever it lies within kWindow - kBehind - kPiece bytes of the reader:
// from there on the size is exact and every judgement that of the same bytes in a
// file. The stream's first kHead bytes are kept too, for the watch's search
// for a chain in the first megabyte of the file, whose records it follows on
// (chains of records of up to 3/4 MiB are seen whole).
//
// Until its end is seen, the stream says it holds kUnseen bytes more than the
// ring does: a judgement that would rest on bytes beyond the ring then asks for
// them with read_at(), which fails with ENOBUFS (never a guess: no record is
// taken, nor damage skipped, on bytes nobody saw).
class LookaheadSource final : public ByteSource {
 public:
  // Resync scans 1 MiB at a time, each offset's chain reaching a few records
  // further, and the object's chunk is 1 MiB: 6 MiB ahead hold a scan with
  // chains of records up to a megabyte, at a memory cost that stays small beside
  // the columns read.
  static constexpr std::size_t kWindow = std::size_t{8} << 20;
  static constexpr std::size_t kBehind = std::size_t{2} << 20;
  static constexpr std::size_t kHead = std::size_t{4} << 20;
  // Bytes read from the stream at once, as the reader read it before.
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  // What the stream is taken to hold beyond the ring until its end is seen: as
  // much as a batch reserves room for from a stream.
  static constexpr std::uint64_t kUnseen = std::uint64_t{64} << 20;

  // Takes the stream, which stands at its offset 0. Throws std::bad_alloc.
  explicit LookaheadSource(std::unique_ptr<ByteSource> stream);

  ReadResult read_some(std::byte* destination, std::size_t count) override;
  bool seekable() const override { return true; }
  // Within the ring, or forward by reading on; back before the ring only where
  // the stream itself can seek (it then starts the ring anew there).
  int seek(std::uint64_t offset) override;
  std::optional<std::uint64_t> size() override;
  ReadResult read_at(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                     std::size_t count) const override;
  bool costly_reads() const override { return costly_reads_; }
  std::optional<std::uint64_t> expected_size() override { return stream_->expected_size(); }

 private:
  // Reads the stream on until the ring holds bytes up to `offset`, the stream
  // ends, a read fails, or the ring is full (it never drops bytes within
  // kBehind of the reader, nor any ahead of it). The error number of a read
  // that failed (EINTR, for the reader to retry, is not kept).
  int fill_to(std::uint64_t offset);
  // The furthest the ring may reach while the reader stands at pos_.
  std::uint64_t ring_limit() const;
  // Copies the ring's bytes [offset, offset + count), all held, to `destination`.
  void copy_out(std::uint64_t offset, std::byte* destination, std::size_t count) const;

  std::unique_ptr<ByteSource> stream_;
  std::unique_ptr<std::byte[]> ring_;  // the byte at offset x is ring_[x % kWindow]
  std::vector<std::byte> head_;        // the stream's first bytes, up to kHead
  std::uint64_t start_ = 0;            // the first offset the ring holds
  std::uint64_t end_ = 0;              // one past the last; the stream stands there
  std::uint64_t pos_ = 0;              // the reader's position
  bool ended_ = false;                 // the stream ended at end_
  int error_ = 0;                      // of a failed read of the stream, for the next reader past end_
  bool costly_reads_;
};

}  // namespace vesk::arrays
