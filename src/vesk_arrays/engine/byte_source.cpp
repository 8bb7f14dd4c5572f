/*
 * Serves reads from a file descriptor through system calls, with failures returned as error
 * numbers rather than thrown. The kind of file is settled once, at construction, and decides
 * whether a size is given. read_some() moves the descriptor's offset, while the pread and preadv
 * calls leave it where it was.
 */
#include "byte_source.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace vesk::arrays {

FileSource::FileSource(FileDescriptor file) : file_(std::move(file)) {
  struct stat status;
  // If fstat fails, both flags stay false and the source counts as a stream: not seekable and
  // without a size.
  if (::fstat(file_.get(), &status) == 0) {
    regular_ = S_ISREG(status.st_mode);
    directory_ = S_ISDIR(status.st_mode);
  }
}

ReadResult FileSource::read_some(std::byte* destination, std::size_t count) {
  ssize_t got = ::read(file_.get(), destination, count);
  if (got < 0) return {0, errno};
  return {static_cast<std::size_t>(got), 0};
}

FileDescriptor FileSource::reopen() const {
  // A dup() would share the file offset; the same file opened anew does not.
  std::string self = "/proc/self/fd/" + std::to_string(file_.get());
  OpenResult opened = open_for_reading(self.c_str());
  return std::move(opened.file);
}

int FileSource::seek(std::uint64_t offset) {
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
  return 0;
}

std::optional<std::uint64_t> FileSource::size() {
  struct stat status;
  if (!regular_ || ::fstat(file_.get(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// A single call without a retry: a short count or EINTR goes back to the caller as it is.
ReadResult FileSource::read_pieces_at(std::uint64_t offset, const iovec* pieces, int count) const {
  ssize_t got = ::preadv(file_.get(), pieces, count, static_cast<off_t>(offset));
  if (got < 0) return {0, errno};
  return {static_cast<std::size_t>(got), 0};
}

// Loops until `count` bytes or the end of the file, since one pread may return fewer. The position
// goes unused because pread carries its own offset. Bytes read before an error are reported with
// it.
ReadResult FileSource::read_at(std::uint64_t offset, std::uint64_t, std::byte* destination,
                               std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(file_.get(), destination + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return {done, 0};
}

}  // namespace vesk::arrays
