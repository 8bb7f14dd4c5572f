// The owned storage of one event's samples. The reader reads the payload straight
// into it, growing it as the bytes arrive, and the Python surface hands it to NumPy
// without a copy, so it is plain malloc'd memory that a C destructor can free.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "record_stream.hpp"

namespace vesk {

template <class Sample>
class SampleBuffer {
 public:
  SampleBuffer() = default;

  // Room for `count` samples, keeping the first min(count, size()) of them; the
  // rest is uninitialised. False, with the buffer unchanged, when the memory cannot
  // be had. Growing a large block by realloc moves no bytes on Linux: it remaps.
  bool resize(std::size_t count) {
    if (count == count_) return true;
    if (count == 0) {
      *this = SampleBuffer();
      return true;
    }
    auto* samples = static_cast<Sample*>(std::realloc(samples_, count * sizeof(Sample)));
    if (!samples) return false;
    samples_ = samples;
    count_ = count;
    return true;
  }

  SampleBuffer(SampleBuffer&& other) noexcept
      : samples_(std::exchange(other.samples_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  SampleBuffer& operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
      std::free(samples_);
      samples_ = std::exchange(other.samples_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  ~SampleBuffer() { std::free(samples_); }

  std::size_t size() const { return count_; }
  std::size_t size_bytes() const { return count_ * sizeof(Sample); }
  std::byte* bytes() { return reinterpret_cast<std::byte*>(samples_); }
  const Sample* data() const { return samples_; }

  // Turns the little-endian bytes read from the file into native samples.
  void decode_little_endian() { samples_from_little_endian(samples_, count_); }

  // Hands the storage to a new owner, who frees it with std::free. Null when empty.
  Sample* release() {
    count_ = 0;
    return std::exchange(samples_, nullptr);
  }

 private:
  Sample* samples_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace vesk
