// WD2 files: records of 32- and 64-bit header fields followed by float32 samples,
// in one of two layouts that the file does not name: single-channel (24-byte
// header) or multi-channel (28 bytes, ending in a channel count). The reader tells
// them apart once, from the first two records.
#pragma once

#include <cstdint>
#include <variant>

#include "record_stream.hpp"
#include "sample_buffer.hpp"

namespace vesk {

struct WD2Event {
  std::uint32_t event_counter;
  std::uint64_t timestamp;
  std::uint32_t samples;
  std::uint64_t sampling_period;
  std::int32_t channels;  // the record's word (multi-channel) or the reader's count
  SampleBuffer<float> data;
};

class WD2Reader {
 public:
  static constexpr std::size_t kSingleChannelHeaderSize = 24;
  static constexpr std::size_t kMultiChannelHeaderSize = 28;

  // Probes the layout from the first two records and rewinds to offset 0. On an
  // error the stream, and with it the file, is gone when this returns.
  static std::variant<WD2Reader, StreamError> open(RecordStream stream);

  ReadOutcome<WD2Event> next();

  std::int32_t channel_count() const { return channel_count_; }

 private:
  WD2Reader(RecordStream stream, std::int32_t channel_count)
      : stream_(std::move(stream)), channel_count_(channel_count) {}

  // Records carry the channel word exactly when the count is 2 or more.
  bool multi_channel() const { return channel_count_ >= 2; }

  RecordStream stream_;
  std::int32_t channel_count_;
};

}  // namespace vesk
