// Reads WD1 files (wd1_format.hpp) event by event from a RecordStream.
#pragma once

#include <cstdint>

#include "record_stream.hpp"
#include "sample_buffer.hpp"
#include "unfinished_record.hpp"
#include "wd1_format.hpp"

namespace vesk {

// The six header words as stored, and the samples.
struct WD1Event : wd1::Header {
  SampleBuffer<std::uint16_t> data;
};

class WD1Reader {
 public:
  // Reads nothing yet.
  explicit WD1Reader(RecordStream stream) : stream_(std::move(stream)) {}

  ReadOutcome<WD1Event> next();

 private:
  // A read failure stops the reader for good; every other outcome passes through.
  ReadOutcome<WD1Event> stop_on_failure(ReadOutcome<WD1Event> outcome);

  RecordStream stream_;
  UnfinishedRecord<std::uint16_t, wd1::kHeaderSize> record_;
  bool failed_ = false;  // set by a read failure; from then on every step is the end
};

}  // namespace vesk
