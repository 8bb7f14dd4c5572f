#include "wd1_reader.hpp"

#include <array>

namespace vesk {

namespace {

// The payload is event_size - 24 rounded toward zero to an even length, so 23, 24
// and 25 all carry no samples. A size below 23 is not a record.
std::optional<std::int32_t> payload_length(std::int32_t event_size) {
  if (event_size < WD1Reader::kHeaderSize - 1) return std::nullopt;
  return (event_size - WD1Reader::kHeaderSize) / 2 * 2;
}

}  // namespace

ReadOutcome<WD1Event> WD1Reader::next() {
  if (failed_) return EndOfData{};

  // The six words in one read: the same bytes and system calls as six reads of 4.
  std::array<std::byte, kHeaderSize> header;
  if (auto error = stream_.read_exact(header.data(), header.size())) {
    return stop_on_failure(outcome_of<WD1Event>(*error));
  }
  auto word = [&](int index) { return load_little_endian<std::int32_t>(header.data() + 4 * index); };
  std::int32_t event_size = word(0);
  auto length = payload_length(event_size);
  if (!length) return InternalError{"capacity overflow"};

  auto payload = read_payload<WD1Event, std::uint16_t>(stream_, static_cast<std::size_t>(*length));
  if (auto* outcome = std::get_if<ReadOutcome<WD1Event>>(&payload)) {
    return stop_on_failure(std::move(*outcome));
  }
  return WD1Event{event_size, word(1), word(2), word(3), word(4), word(5),
                  std::get<SampleBuffer<std::uint16_t>>(std::move(payload))};
}

ReadOutcome<WD1Event> WD1Reader::stop_on_failure(ReadOutcome<WD1Event> outcome) {
  if (std::holds_alternative<ReadFailure>(outcome)) failed_ = true;
  return outcome;
}

}  // namespace vesk
