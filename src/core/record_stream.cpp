/*
 * Serves a file's bytes in order from a buffer refilled by read(2). Requests that the buffer
 * cannot meet whole loop over single steps, each draining what is buffered before touching the
 * file. Skipping takes the same path as reading, so both move the file offset alike.
 */
#include "record_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

#include <unistd.h>

namespace vesk {

std::string StreamError::message() const {
  if (kind == Kind::EarlyEnd) return "failed to fill whole buffer";
  return os_error_message(os_error);
}

std::optional<RecordStream> RecordStream::over(FileDescriptor file) {
  // Not cleared: only bytes that came from the file are ever handed out.
  std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[kBufferSize]);
  if (!buffer) return std::nullopt;
  return RecordStream(std::move(file), std::move(buffer));
}

ReadProgress RecordStream::read_through_file(std::byte* destination, std::size_t count) {
  ReadProgress progress;
  while (progress.delivered < count) {
    // A step interrupted by a signal matches no branch below and is tried again, with the bytes
    // delivered so far kept.
    long got = read_step(destination + progress.delivered, count - progress.delivered);
    if (got > 0) {
      progress.delivered += static_cast<std::size_t>(got);
    } else if (got == 0) {
      progress.error = StreamError::early_end();
      break;
    } else if (errno != EINTR) {
      progress.error = StreamError::os(errno);
      break;
    }
  }
  return progress;
}

long RecordStream::read_step(std::byte* destination, std::size_t count) {
  if (position_ == filled_) {
    position_ = filled_ = 0;
    // For 10000 bytes, if this read yields 8192, the next step refills the buffer for the
    // remaining 1808.
    if (count >= kBufferSize) return ::read(file_.get(), destination, count);
    ssize_t got = ::read(file_.get(), buffer_.get(), kBufferSize);
    // Both indices are 0 here, so after an end or error the next call asks the file again.
    if (got <= 0) return got;
    filled_ = static_cast<std::size_t>(got);
  }
  std::size_t taken = std::min(filled_ - position_, count);
  std::memcpy(destination, buffer_.get() + position_, taken);
  position_ += taken;
  return static_cast<long>(taken);
}

ReadProgress RecordStream::skip_up_to(std::size_t count) {
  std::array<std::byte, kBufferSize> discard;
  ReadProgress progress;
  while (progress.delivered < count && !progress.error) {
    ReadProgress piece = read_up_to(discard.data(), std::min(count - progress.delivered, discard.size()));
    progress.delivered += piece.delivered;
    progress.error = piece.error;
  }
  return progress;
}

StreamStatus RecordStream::rewind() {
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) return StreamError::os(errno);
  // Bytes left in the buffer would otherwise be handed out before those at offset 0.
  position_ = filled_ = 0;
  return std::nullopt;
}

}  // namespace vesk
