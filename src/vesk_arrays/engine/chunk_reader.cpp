#include "chunk_reader.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vesk::arrays {

ChunkReader::ChunkReader(FileDescriptor file, std::size_t chunk_size)
    : file_(std::move(file)),
      chunk_(static_cast<std::byte*>(std::aligned_alloc(kPage, (chunk_size + 2 * kPage - 1) / kPage * kPage))),
      chunk_size_(chunk_size) {
  if (!chunk_) throw AllocationFailure(chunk_size);
  struct stat status;
  if (::fstat(file_.get(), &status) == 0) {
    seekable_ = S_ISREG(status.st_mode);
    directory_ = S_ISDIR(status.st_mode);
    if (seekable_) known_size_ = static_cast<std::uint64_t>(status.st_size);
  }
}

bool ChunkReader::stop_requested_by_now() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_interruption_check_) return false;
  next_interruption_check_ = now + kInterruptionInterval;
  return interruptions_->stop_requested();
}

long ChunkReader::read_some(std::byte* destination, std::size_t count) {
  count = std::min(count, kLargestRead);
  while (true) {
    if (interruptions_ && stop_requested_by_now()) break;
    ssize_t got = ::read(file_.get(), destination, count);
    if (got >= 0 || errno != EINTR) return got;
    if (interruptions_ && interruptions_->stop_requested()) break;
  }
  errno = EINTR;  // the interruptions may have changed it
  return -1;
}

ReadResult ChunkReader::refill(std::size_t count) {
  // Move the unconsumed tail to the front, at the place within a page of its
  // file offset, so that what the kernel copies after it keeps that alignment;
  // then top the chunk up.
  std::size_t tail = buffered();
  std::size_t start = static_cast<std::size_t>(offset_ % kPage);
  std::memmove(chunk_.get() + start, chunk_.get() + position_, tail);
  position_ = start;
  filled_ = start + tail;
  while (filled_ - start < count) {
    std::size_t wanted = read_ahead_ ? start + chunk_size_ - filled_ : start + count - filled_;
    long got = read_some(chunk_.get() + filled_, wanted);
    if (got < 0) return {buffered(), errno};
    if (got == 0) break;
    filled_ += static_cast<std::size_t>(got);
  }
  return {buffered(), 0};
}

ReadResult ChunkReader::read_into(std::byte* destination, std::size_t count) {
  if (count == 0) return {0, 0};
  std::size_t done = std::min(buffered(), count);
  std::memcpy(destination, data(), done);
  consume(done);
  while (done < count) {
    std::size_t rest = count - done;
    if (rest >= direct_read_size()) {
      // The chunk is empty here: the kernel copies into the destination directly.
      long got = read_some(destination + done, rest);
      if (got < 0) return {done, errno};
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
      offset_ += static_cast<std::uint64_t>(got);
    } else {
      ReadResult got = fill(rest);
      std::size_t taken = std::min(got.bytes, rest);
      std::memcpy(destination + done, data(), taken);
      consume(taken);
      done += taken;
      if (got.error) return {done, got.error};
      if (taken < rest) break;
    }
  }
  return {done, 0};
}

std::uint64_t ChunkReader::bytes_left(std::uint64_t wanted) {
  if (!seekable_) return SIZE_MAX;
  if (known_size_ < offset_ + wanted) {
    struct stat status;
    if (::fstat(file_.get(), &status) == 0) known_size_ = static_cast<std::uint64_t>(status.st_size);
  }
  return known_size_ > offset_ ? known_size_ - offset_ : 0;
}

ReadResult ChunkReader::skip(std::size_t count) {
  std::size_t done = std::min(buffered(), count);
  consume(done);
  if (done == count) return {done, 0};
  std::size_t rest = count - done;
  if (seekable_) {
    // The chunk is empty, so the file's own offset is offset_.
    std::uint64_t existing = std::min<std::uint64_t>(rest, bytes_left(rest));
    if (::lseek(file_.get(), static_cast<off_t>(offset_ + existing), SEEK_SET) < 0) return {done, errno};
    offset_ += existing;
    return {done + static_cast<std::size_t>(existing), 0};
  }
  while (done < count) {
    ReadResult got = fill(std::min(count - done, chunk_size_));
    std::size_t taken = std::min(got.bytes, count - done);
    consume(taken);
    done += taken;
    if (got.error) return {done, got.error};
    if (taken == 0) break;
  }
  return {done, 0};
}

int ChunkReader::rewind() {
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) return errno;
  position_ = filled_ = 0;
  offset_ = 0;
  return 0;
}

int ChunkReader::seek(std::uint64_t offset) {
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
  position_ = filled_ = 0;
  offset_ = offset;
  return 0;
}

FileDescriptor ChunkReader::reopen() const {
  // A dup() would share the file offset; the same file opened anew does not.
  std::string self = "/proc/self/fd/" + std::to_string(file_.get());
  OpenResult opened = open_for_reading(self.c_str());
  return std::move(opened.file);
}

ReadResult ChunkReader::read_at(std::uint64_t offset, std::byte* destination, std::size_t count) const {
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
