// The record a reader is in the middle of, carried from one step to the next. A
// step that meets the end of the file inside a record keeps every byte it has read
// of it, header and payload, and the next step goes on from there once more bytes
// exist. A record cut short by a file that is still being written thus comes out
// whole, exactly as if the file had been complete; as nothing is read twice or
// sought back, the same holds for a pipe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "record_stream.hpp"
#include "sample_buffer.hpp"

namespace vesk {

template <class Sample, std::size_t kMaxHeaderSize>
class UnfinishedRecord {
 public:
  // A payload's memory is taken as its bytes arrive: up to this much at first, then
  // twice what is held each time it is full, so that what a reader holds is bounded
  // by the bytes that exist, not by what a header claims. The fuzzing build starts
  // smaller, so that its inputs of a few KiB take the growing path too.
#ifdef VESK_FIRST_PAYLOAD_PIECE
  static constexpr std::size_t kFirstPiece = VESK_FIRST_PAYLOAD_PIECE;
#else
  static constexpr std::size_t kFirstPiece = std::size_t{1} << 20;
#endif

  // Reads on until the record's `size`-byte header is complete (nothing, when it
  // already is); header() then holds it. The rest of a payload dropped for want of
  // memory is consumed first.
  StreamStatus read_header(RecordStream& stream, std::size_t size) {
    if (skip_remaining_ > 0) {
      ReadProgress skipped = stream.skip_up_to(skip_remaining_);
      skip_remaining_ -= skipped.delivered;
      if (skipped.error) return skipped.error;
    }
    if (header_read_ >= size) return std::nullopt;
    ReadProgress progress = stream.read_up_to(header_.data() + header_read_, size - header_read_);
    header_read_ += progress.delivered;
    return progress.error;
  }

  const std::byte* header() const { return header_.data(); }

  // Reads on until the record's `length`-byte payload is complete and hands it over
  // as samples in one block of exactly that size; the next step starts a new record.
  // A payload whose memory cannot be had is dropped: the step fails, and the next
  // one consumes the rest of it before it reads the next record.
  template <class Event>
  std::variant<SampleBuffer<Sample>, ReadOutcome<Event>> read_payload(RecordStream& stream,
                                                                      std::size_t length) {
    while (payload_read_ < length) {
      if (payload_read_ == payload_.size_bytes() &&
          !payload_.resize(next_capacity(payload_read_, length) / sizeof(Sample))) {
        skip_remaining_ = length - payload_read_;
        clear();
        return ReadOutcome<Event>(InternalError{"cannot allocate " + std::to_string(length) +
                                                " bytes for the samples of one event"});
      }
      ReadProgress progress =
          stream.read_up_to(payload_.bytes() + payload_read_, payload_.size_bytes() - payload_read_);
      payload_read_ += progress.delivered;
      if (progress.error) return outcome_of<Event>(*progress.error);
    }
    SampleBuffer<Sample> samples = std::move(payload_);
    clear();
    samples.decode_little_endian();
    return samples;
  }

  // Forgets the record: the next step starts a new one at the stream's position.
  // Used when a header declares a length beyond the format, and by a reader that
  // stops for good.
  void clear() {
    header_read_ = 0;
    payload_ = SampleBuffer<Sample>();
    payload_read_ = 0;
  }

 private:
  // What to hold once `held` bytes of a `length`-byte payload are in. A piece short
  // of the whole is never followed by one shorter than the stream's buffer, so every
  // piece of a large payload is read straight into the samples: the file offset
  // after the record is where one read of the whole payload would leave it.
  static std::size_t next_capacity(std::size_t held, std::size_t length) {
    std::size_t wanted = held == 0 ? kFirstPiece : 2 * held;
    if (wanted >= length || length - wanted < RecordStream::kBufferSize) return length;
    return wanted;
  }

  std::array<std::byte, kMaxHeaderSize> header_;
  std::size_t header_read_ = 0;
  SampleBuffer<Sample> payload_;  // grows as the payload's bytes arrive
  std::size_t payload_read_ = 0;
  std::size_t skip_remaining_ = 0;  // of a payload dropped for want of memory
};

}  // namespace vesk
