// The buffered byte source that every event reader stands on, and the values a
// reader step yields. Nothing here knows of Python.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "file_descriptor.hpp"

namespace vesk {

// What a failed stream operation reports.
struct StreamError {
  enum class Kind {
    EarlyEnd,  // the file ended before the requested bytes were read
    Os,        // a system call failed with `os_error`
  };
  Kind kind;
  int os_error = 0;

  static StreamError early_end() { return {Kind::EarlyEnd}; }
  static StreamError os(int error_number) { return {Kind::Os, error_number}; }

  // "failed to fill whole buffer", or the C library's text with " (os error N)".
  std::string message() const;
};

// Empty on success. `if (auto error = stream.read_exact(...))` reads as intended.
using StreamStatus = std::optional<StreamError>;

// How far a read got: the bytes handed out, and the error that stopped it short
// (empty when every byte asked for was delivered). A reader that meets the end of
// a file still being written keeps the delivered bytes and asks for the rest later.
struct ReadProgress {
  std::size_t delivered = 0;
  StreamStatus error;
};

// A step that fails inside instead of yielding an outcome: a length beyond what the
// format allows ("capacity overflow") or memory that cannot be had. The Python
// surface raises it as InternalFailure.
struct InternalError {
  std::string message;
};

struct EndOfData {};

struct ReadFailure {
  StreamError error;
};

// One reader step: the decoded record, the end of the data, a read failure, or a
// failure of the step itself.
template <class Event>
using ReadOutcome = std::variant<Event, EndOfData, ReadFailure, InternalError>;

// The rule shared by every reader: an early end, wherever it falls in a record,
// is the end of the data; every other error is a read failure.
template <class Event>
ReadOutcome<Event> outcome_of(const StreamError& error) {
  if (error.kind == StreamError::Kind::EarlyEnd) return EndOfData{};
  return ReadFailure{error};
}

// Reverses the bytes of an integer; only big-endian hosts need it.
template <class T>
T byteswap(T value) {
  static_assert(std::is_integral_v<T>);
  auto bytes = std::bit_cast<std::array<std::byte, sizeof(T)>>(value);
  std::reverse(bytes.begin(), bytes.end());
  return std::bit_cast<T>(bytes);
}

// Decodes a little-endian field from the first sizeof(T) bytes at `bytes`.
template <class T>
T load_little_endian(const std::byte* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = byteswap(value);
  return value;
}

// Turns `count` samples read from a file (little-endian) into native ones, in
// place. On a little-endian host the stored bits already are the samples.
template <class Sample>
void samples_from_little_endian(Sample* samples, std::size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    using Bits = std::conditional_t<sizeof(Sample) == 2, std::uint16_t, std::uint32_t>;
    for (std::size_t i = 0; i < count; ++i) {
      Bits bits;
      std::memcpy(&bits, samples + i, sizeof bits);
      bits = byteswap(bits);
      std::memcpy(samples + i, &bits, sizeof bits);
    }
  }
}

// Copies `count` samples stored little-endian at `bytes` into `samples` as
// native ones: on a little-endian host a plain copy, which the compiler inlines
// and vectorises where a call to memcpy would cost more than a short payload.
template <class Sample>
void copy_samples_from_little_endian(Sample* samples, const std::byte* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(samples + i, bytes + i * sizeof(Sample), sizeof(Sample));
  samples_from_little_endian(samples, count);
}

// Hands out the bytes of one open file strictly in order through a fixed buffer.
// Where the file offset stands after each read is observable by callers (a file
// that grows is read on from there), so the refill rule below is part of the
// contract: a refill always asks for a whole buffer, and a read of a whole buffer
// or more that meets an empty buffer goes straight to the destination.
class RecordStream {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Takes the file, which stands at offset 0. Empty when the buffer cannot be had.
  static std::optional<RecordStream> over(FileDescriptor file);

  RecordStream(RecordStream&&) noexcept = default;
  RecordStream& operator=(RecordStream&&) noexcept = default;

  // Fills destination[0, count) with the next `count` bytes of the file, or as many
  // of them as come before the end or an error.
  ReadProgress read_up_to(std::byte* destination, std::size_t count) {
    // Fast path, taken by nearly every header: no system call.
    if (filled_ - position_ >= count) {
      std::memcpy(destination, buffer_.get() + position_, count);
      position_ += count;
      return {count, std::nullopt};
    }
    return read_through_file(destination, count);
  }

  // Fills destination[0, count) with the next `count` bytes of the file.
  StreamStatus read_exact(std::byte* destination, std::size_t count) {
    return read_up_to(destination, count).error;
  }

  // Consumes the next `count` bytes without keeping them, in buffer-sized pieces.
  ReadProgress skip_up_to(std::size_t count);
  StreamStatus skip(std::size_t count) { return skip_up_to(count).error; }

  // Back to offset 0 with an empty buffer; the buffer is kept as it was on failure.
  StreamStatus rewind();

 private:
  RecordStream(FileDescriptor file, std::unique_ptr<std::byte[]> buffer)
      : file_(std::move(file)), buffer_(std::move(buffer)) {}

  ReadProgress read_through_file(std::byte* destination, std::size_t count);
  // One read step of up to `count` bytes: the bytes handed out, 0 at the end of
  // the file, or -1 with errno set.
  long read_step(std::byte* destination, std::size_t count);

  FileDescriptor file_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t position_ = 0;  // first byte of buffer_ not yet handed out
  std::size_t filled_ = 0;    // bytes of buffer_ that came from the file
};

}  // namespace vesk
