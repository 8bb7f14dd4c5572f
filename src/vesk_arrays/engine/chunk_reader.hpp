// Reads one byte source (an open file, a file object) in large chunks, for the
// columnar engine. Headers are decoded straight out of the chunk; a payload is
// copied out of it or, when it is longer than what is buffered, read from the
// source straight into its destination, so every sample byte is copied once after
// the kernel's own copy; records can also be read many at a time with their
// payloads put in place by the kernel (peek_records). Plain read(), preadv() and
// lseek(), never mmap: a file truncated while mapped would kill the process.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "byte_source.hpp"
#include "core/interruptions.hpp"
#include "growable_array.hpp"

namespace vesk::arrays {

class ChunkReader {
 public:
  static constexpr std::size_t kDefaultChunkSize = std::size_t{256} << 10;
  // A payload remainder at least this large (or half the chunk, if that is less)
  // is read by the kernel straight into its destination: one copy, for the cost
  // of a system call, which a copy of this many bytes outweighs.
  static constexpr std::size_t kDirectReadSize = std::size_t{16} << 10;
  // The kernel copies out of the page cache fastest into a destination at the
  // same place within a page as the file offset it reads: the chunk keeps a
  // page of room in front, where the unconsumed tail moves to make it so.
  static constexpr std::size_t kPage = 4096;

  // A read asks for at most this much, and whoever drives the reads is asked
  // at most this often whether to stop: so that a long read of a large file
  // answers Ctrl-C within a fraction of a second, at the cost of one look at
  // the clock per read.
  static constexpr std::size_t kLargestRead = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kInterruptionInterval{50};

  // Takes the source, which stands at offset 0. Throws AllocationFailure.
  explicit ChunkReader(std::unique_ptr<ByteSource> source, std::size_t chunk_size = kDefaultChunkSize);
  explicit ChunkReader(FileDescriptor file, std::size_t chunk_size = kDefaultChunkSize)
      : ChunkReader(std::make_unique<FileSource>(std::move(file)), chunk_size) {}

  // Who is asked whether to stop (see Interruptions); none by default, and then
  // an interrupted call is retried.
  void set_interruptions(Interruptions* interruptions) {
    interruptions_ = interruptions;
    next_interruption_check_ = std::chrono::steady_clock::now() + kInterruptionInterval;
  }

  // Makes the next `count` bytes (at most the chunk size) contiguous at data(),
  // reading more when fewer are buffered. `bytes` is what is buffered after it:
  // fewer than `count` only at the end of the file.
  ReadResult fill(std::size_t count) {
    // Inline for the common case, a header that is already buffered.
    if (buffered() >= count) return {buffered(), 0};
    return refill(count);
  }
  const std::byte* data() const { return chunk_.get() + position_; }
  std::size_t buffered() const { return filled_ - position_; }
  void consume(std::size_t count) {
    position_ += count;
    offset_ += count;
  }

  // Copies the next `count` bytes into `destination` and consumes them.
  ReadResult read_into(std::byte* destination, std::size_t count);

  // Whether a refill reads a whole chunk ahead (the default), or only the bytes
  // asked for: between large payloads, which go straight to their destination,
  // reading ahead would only copy them twice.
  void set_read_ahead(bool read_ahead) { read_ahead_ = read_ahead; }
  std::size_t direct_read_size() const {
    return costly_reads_ ? chunk_size_ / 2 : std::min(kDirectReadSize, chunk_size_ / 2);
  }

  // Records a read puts straight in place at most, two pieces each within IOV_MAX.
  static constexpr std::size_t kMostRecordsPeeked = 500;
  // Payloads from this size are worth reading into place: the kernel's copy of
  // each then replaces one through the chunk, for the cost of two pieces of a read.
  static constexpr std::size_t kPlacedPayload = 1024;
  // The bytes of records read into place by one read.
  static constexpr std::size_t kPlacedSpan = std::size_t{1} << 20;

  // Copies the `count` records of `header_size` + `payload_size` bytes each that
  // follow, and the header after them, straight to their places: the headers one
  // after another from `headers`, the payloads one after another from
  // `payloads`. The buffered bytes are copied there and the rest comes in one
  // read of the source, which the kernel puts in place: no copy through the
  // chunk. Nothing is consumed (see pass()). False when the source cannot put
  // bytes into pieces, the read fails or falls short, or it is time to ask
  // whether to stop: whoever reads next meets that itself.
  bool peek_records(std::byte* headers, std::size_t header_size, std::byte* payloads, std::size_t payload_size,
                    std::size_t count);
  // Consumes the next `count` bytes, read by peek_records(), leaving the
  // `then_count` bytes after them, which it read to `then`, buffered. False,
  // with nothing consumed, when the source cannot move past them.
  bool pass(std::size_t count, const std::byte* then, std::size_t then_count);
  // False once the source has said that it cannot put bytes into pieces.
  bool places_records() const { return places_records_; }

  // Consumes the next `count` bytes without copying them: a seek where the size
  // of the source is known. `bytes` is how many of them existed. On a file the
  // seek waits for the next read(), and without read-ahead the bytes that
  // look_ahead_at() last read are buffered if they start where it lands: a
  // walk of headers that looks at each next one before it seeks past a large
  // payload makes one system call per record.
  ReadResult skip(std::size_t count);

  // How many bytes follow the current position, for a source of known size
  // (re-reading it when the last known one falls short of `wanted`); SIZE_MAX
  // for a pipe or a stream, whose length is known only once it is read.
  std::uint64_t bytes_left(std::uint64_t wanted);

  // How many bytes the source expects after the current position, where it
  // can only estimate that (see ByteSource::expected_size).
  std::optional<std::uint64_t> expected_bytes_left() {
    std::optional<std::uint64_t> expected = source_->expected_size();
    if (!expected) return std::nullopt;
    return *expected > offset_ ? *expected - offset_ : 0;
  }

  // Back to offset 0 with an empty chunk; the error number when the source cannot seek.
  int rewind();
  // To `offset` with an empty chunk; the error number when the source cannot seek.
  int seek(std::uint64_t offset);
  // Another descriptor of the same open file with an offset of its own (-1 if
  // none can be had, as for a file object), for another thread to read it.
  FileDescriptor reopen() const { return source_->reopen(); }
  bool reopenable() const { return source_->reopenable(); }

  // Reads at an absolute offset without moving the position (seekable sources only).
  ReadResult read_at(std::uint64_t offset, std::byte* destination, std::size_t count) const;
  // The same for a few bytes that the next skip() may land on (the header after
  // a payload): it then buffers them instead of reading them again.
  ReadResult look_ahead_at(std::uint64_t offset, std::byte* destination, std::size_t count);

  std::uint64_t offset() const { return offset_; }  // of the next unconsumed byte
  // Whether the source can go back (rewind, read_at): a regular file, a seekable object.
  bool seekable() const { return seekable_; }
  // Whether the bytes that follow are known without reading them (bytes_left);
  // a decompressed stream can seek but not say how long it is.
  bool sized() const { return sized_; }
  bool directory() const { return directory_; }  // which open() lets through, and read() refuses
  std::size_t chunk_size() const { return chunk_size_; }

 private:
  struct FreeBytes {
    void operator()(std::byte* bytes) const { std::free(bytes); }
  };

  ReadResult refill(std::size_t count);
  // One read into `destination` of up to `count` bytes (kLargestRead at most),
  // retried on EINTR unless asked to stop: 0 bytes at the end.
  ReadResult read_some(std::byte* destination, std::size_t count);
  // Whether the interruptions ask to stop, asking only once an interval has passed.
  bool stop_requested_by_now();
  // Puts the source where the next read() must start, past the chunk's bytes.
  int catch_up_position();
  // Buffers the bytes look_ahead_at() last read, if they start at offset_ of an empty chunk.
  void buffer_bytes_looked_at();

  // The bytes of look_ahead_at() kept for skip(): as many as the largest header.
  static constexpr std::size_t kMostLookedAt = 64;

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<std::byte[], FreeBytes> chunk_;
  std::size_t chunk_size_;
  std::size_t position_ = 0;  // first byte of the chunk not yet handed out
  std::size_t filled_ = 0;    // end of the bytes of the chunk that came from the file
  std::uint64_t offset_ = 0;  // file offset of chunk_[position_]
  bool seekable_ = false;
  bool sized_ = false;
  bool costly_reads_ = false;
  bool directory_ = false;
  bool read_ahead_ = true;
  bool places_records_ = true;
  // Where seeks wait for the next read() (reads_at_without_position), and
  // whether one is waiting.
  bool lazy_seeks_ = false;
  bool seek_pending_ = false;
  std::array<std::byte, kMostLookedAt> looked_at_{};
  std::uint64_t looked_at_offset_ = 0;
  std::size_t looked_at_size_ = 0;  // 0: none kept
  std::uint64_t known_size_ = 0;  // of a sized source, as last seen
  // A regular file's size is asked again only when it falls short (each time
  // would cost a system call); another source's costs nothing to ask, and a
  // stream looked ahead tells more of it as it reads on.
  bool size_asked_each_time_ = false;
  Interruptions* interruptions_ = nullptr;
  std::chrono::steady_clock::time_point next_interruption_check_{};
};

}  // namespace vesk::arrays
