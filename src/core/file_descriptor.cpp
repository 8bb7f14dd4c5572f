/*
 * Owns the system calls behind the descriptor type: closing, opening with retries, and turning the
 * errno value that a failed open reports into text.
 */
#include "file_descriptor.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace vesk {

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number keeps a later reset() from closing a descriptor that the system has
  // since given to another file.
  fd_ = -1;
}

OpenResult open_for_reading(const char* path, Interruptions* interruptions) {
  while (true) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return {FileDescriptor(fd), 0};
    if (errno != EINTR) return {FileDescriptor(), errno};
    if (interruptions && interruptions->stop_requested()) return {FileDescriptor(), EINTR};
  }
}

namespace {

// strerror_r comes in two flavours; overloads pick whichever the C library has.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
// The GNU flavour may return a static string and leave the buffer empty, so its result is used.
[[maybe_unused]] const char* error_text(const char* result, const char*) { return result; }

}  // namespace

std::string os_error_message(int error_number) {
  char buffer[256] = {};
  std::string text = error_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
  return text + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace vesk
