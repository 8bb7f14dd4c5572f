// Where the columnar engine's bytes come from: one small interface behind
// ChunkReader, so that a file descriptor and a Python file object are read by
// the same walk. Knows nothing of Python; the object's source lives beside the
// engine's Python face (object_source.hpp).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <sys/uio.h>

#include "core/file_descriptor.hpp"

namespace vesk::arrays {

// What a read obtained: `bytes` (fewer than asked at the end of the file), or the
// error number of a failed read (`error` non-zero).
struct ReadResult {
  std::size_t bytes = 0;
  int error = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // One read of up to `count` bytes at the current position: 0 bytes at the
  // end; an interrupted read fails with EINTR, for the caller to retry or stop.
  virtual ReadResult read_some(std::byte* destination, std::size_t count) = 0;
  // Whether seek() and read_at() work.
  virtual bool seekable() const = 0;
  // Moves the current position to `offset`; the error number on failure.
  virtual int seek(std::uint64_t offset) = 0;
  // The bytes the source holds now, where that is known without reading them
  // (a regular file, a remote object); nullopt for a stream.
  virtual std::optional<std::uint64_t> size() = 0;
  // Reads up to `count` bytes at `offset`, leaving the current position where it
  // was (`position` is that position, for sources that must seek to do this).
  virtual ReadResult read_at(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                             std::size_t count) const = 0;
  // Whether the source is a directory, which open() lets through and read() refuses.
  virtual bool directory() const { return false; }
  // Another descriptor of the same file with an offset of its own, for another
  // thread; none (-1) where the source is no file.
  virtual FileDescriptor reopen() const { return FileDescriptor(); }
  // Whether reopen() can give one: a regular file.
  virtual bool reopenable() const { return false; }
  // How many bytes the source may hold, where it can only estimate that (a
  // compressed stream, from its compressed size): the columns take room for
  // them at once, so as not to grow by copying, but none is taken to exist.
  virtual std::optional<std::uint64_t> expected_size() { return std::nullopt; }
  // Whether each read costs far more than a system call (a call into Python):
  // the engine then reads in whole chunks rather than a payload at a time.
  virtual bool costly_reads() const { return false; }
  // One read at `offset` into `count` pieces in turn (at most IOV_MAX), leaving
  // the current position where it was: fewer bytes than the pieces hold at the
  // end. Sources that cannot put bytes straight into pieces fail with ENOTSUP.
  virtual ReadResult read_pieces_at(std::uint64_t, const iovec*, int) const { return {0, ENOTSUP}; }
  // Whether read_at() and read_pieces_at() neither use nor move the current
  // position (pread, preadv): a seek may then wait until the next read().
  virtual bool reads_at_without_position() const { return false; }
};

// A file descriptor: read() and pread(), with lseek() and fstat() where it is a
// regular file.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(FileDescriptor file);

  ReadResult read_some(std::byte* destination, std::size_t count) override;
  bool seekable() const override { return regular_; }
  int seek(std::uint64_t offset) override;
  std::optional<std::uint64_t> size() override;
  ReadResult read_at(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                     std::size_t count) const override;
  bool directory() const override { return directory_; }
  FileDescriptor reopen() const override;
  bool reopenable() const override { return regular_; }
  ReadResult read_pieces_at(std::uint64_t offset, const iovec* pieces, int count) const override;
  bool reads_at_without_position() const override { return regular_; }

 private:
  FileDescriptor file_;
  bool regular_ = false;
  bool directory_ = false;
};

}  // namespace vesk::arrays
