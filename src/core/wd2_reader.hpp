// Reads WD2 files (wd2_format.hpp) event by event from a RecordStream, in the
// layout that the start of the file shows.
#pragma once

#include <cstdint>
#include <variant>

#include "record_stream.hpp"
#include "sample_buffer.hpp"
#include "unfinished_record.hpp"
#include "wd2_format.hpp"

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
  // Probes the layout from the first two records and rewinds to offset 0. On an
  // error the stream, and with it the file, is gone when this returns.
  static std::variant<WD2Reader, StreamError> open(RecordStream stream);

  ReadOutcome<WD2Event> next();

 private:
  WD2Reader(RecordStream stream, std::int32_t channel_count)
      : stream_(std::move(stream)), channel_count_(channel_count) {}

  RecordStream stream_;
  UnfinishedRecord<float, wd2::kMultiChannelHeaderSize> record_;
  std::int32_t channel_count_;
};

}  // namespace vesk
