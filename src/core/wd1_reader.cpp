#include "wd1_reader.hpp"

namespace vesk {

ReadOutcome<WD1Event> WD1Reader::next() {
  if (failed_) return EndOfData{};

  // The six words in one read: the same bytes and system calls as six reads of 4.
  if (auto error = record_.read_header(stream_, wd1::kHeaderSize)) {
    return stop_on_failure(outcome_of<WD1Event>(*error));
  }
  wd1::Header fields = wd1::decode_header(record_.header());
  auto length = wd1::payload_length(fields.event_size);
  if (!length) {
    record_.clear();  // the header stays consumed
    return InternalError{"capacity overflow"};
  }

  auto payload = record_.read_payload<WD1Event>(stream_, static_cast<std::size_t>(*length));
  if (auto* outcome = std::get_if<ReadOutcome<WD1Event>>(&payload)) {
    return stop_on_failure(std::move(*outcome));
  }
  return WD1Event{fields, std::get<SampleBuffer<std::uint16_t>>(std::move(payload))};
}

ReadOutcome<WD1Event> WD1Reader::stop_on_failure(ReadOutcome<WD1Event> outcome) {
  if (std::holds_alternative<ReadFailure>(outcome)) {
    failed_ = true;
    record_.clear();  // never finished now: its memory goes at once
  }
  return outcome;
}

}  // namespace vesk
