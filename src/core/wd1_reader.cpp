#include "wd1_reader.hpp"

#include <array>

namespace vesk {

ReadOutcome<WD1Event> WD1Reader::next() {
  if (failed_) return EndOfData{};

  // The six words in one read: the same bytes and system calls as six reads of 4.
  std::array<std::byte, wd1::kHeaderSize> header;
  if (auto error = stream_.read_exact(header.data(), header.size())) {
    return stop_on_failure(outcome_of<WD1Event>(*error));
  }
  wd1::Header fields = wd1::decode_header(header.data());
  auto length = wd1::payload_length(fields.event_size);
  if (!length) return InternalError{"capacity overflow"};

  auto payload = read_payload<WD1Event, std::uint16_t>(stream_, static_cast<std::size_t>(*length));
  if (auto* outcome = std::get_if<ReadOutcome<WD1Event>>(&payload)) {
    return stop_on_failure(std::move(*outcome));
  }
  return WD1Event{fields.event_size,    fields.board_id,      fields.pattern,
                  fields.board_channel, fields.event_counter, fields.timestamp,
                  std::get<SampleBuffer<std::uint16_t>>(std::move(payload))};
}

ReadOutcome<WD1Event> WD1Reader::stop_on_failure(ReadOutcome<WD1Event> outcome) {
  if (std::holds_alternative<ReadFailure>(outcome)) failed_ = true;
  return outcome;
}

}  // namespace vesk
