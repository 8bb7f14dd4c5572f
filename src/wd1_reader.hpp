// WD1 files: records of a 24-byte header of six signed 32-bit words, the first of
// them the record's size, followed by unsigned 16-bit samples.
#pragma once

#include <cstdint>

#include "record_stream.hpp"
#include "sample_buffer.hpp"

namespace vesk {

struct WD1Event {
  std::int32_t event_size;  // as stored, not the number of bytes consumed
  std::int32_t board_id;
  std::int32_t pattern;
  std::int32_t board_channel;
  std::int32_t event_counter;
  std::int32_t timestamp;
  SampleBuffer<std::uint16_t> data;
};

class WD1Reader {
 public:
  static constexpr std::int32_t kHeaderSize = 24;

  // Reads nothing yet.
  explicit WD1Reader(RecordStream stream) : stream_(std::move(stream)) {}

  ReadOutcome<WD1Event> next();

 private:
  // A read failure stops the reader for good; every other outcome passes through.
  ReadOutcome<WD1Event> stop_on_failure(ReadOutcome<WD1Event> outcome);

  RecordStream stream_;
  bool failed_ = false;  // set by a read failure; from then on every step is the end
};

}  // namespace vesk
