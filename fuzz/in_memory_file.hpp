// The fuzz targets' input as an open file at offset 0, as the readers get from open().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "core/file_descriptor.hpp"

inline vesk::FileDescriptor in_memory_file(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < size;) {
    ssize_t got = write(fd, data + written, size - written);
    if (got <= 0) std::abort();
    written += static_cast<std::size_t>(got);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return vesk::FileDescriptor(fd);
}
