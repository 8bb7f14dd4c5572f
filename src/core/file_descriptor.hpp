// A move-only owner of a POSIX file descriptor; -1 means none.
#pragma once

#include <string>
#include <utility>

#include "interruptions.hpp"

namespace vesk {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }

 private:
  // A failure to close is ignored: the file was only read, nothing is lost.
  void reset();

  int fd_ = -1;
};

// Opens `path` read-only and close-on-exec, retrying when a signal interrupts
// unless `interruptions` says to stop (then the error is EINTR). Returns the
// descriptor, or the error number of the failure.
struct OpenResult {
  FileDescriptor file;
  int error = 0;
};
OpenResult open_for_reading(const char* path, Interruptions* interruptions = nullptr);

// The C library's text for an error number, then " (os error N)".
std::string os_error_message(int error_number);

}  // namespace vesk
