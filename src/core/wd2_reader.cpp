#include "wd2_reader.hpp"

namespace vesk {

std::variant<WD2Reader, StreamError> WD2Reader::open(RecordStream stream) {
  auto detected = wd2::detect_channel_count(stream);
  if (auto* error = std::get_if<StreamError>(&detected)) return *error;
  if (auto error = stream.rewind()) return *error;
  return WD2Reader(std::move(stream), std::get<std::int32_t>(detected));
}

ReadOutcome<WD2Event> WD2Reader::next() {
  // A read failure leaves the record unfinished too: the next step reads on.
  if (auto error = record_.read_header(stream_, wd2::header_size(channel_count_))) {
    return outcome_of<WD2Event>(*error);
  }
  wd2::Header header = wd2::decode_header(record_.header(), channel_count_);

  // The reader's count, never the record's own word, sizes the payload.
  auto length = wd2::payload_length(header.samples, channel_count_);
  if (!length) {
    record_.clear();  // the header stays consumed
    return InternalError{"capacity overflow"};
  }
  auto payload = record_.read_payload<WD2Event>(stream_, *length);
  if (auto* outcome = std::get_if<ReadOutcome<WD2Event>>(&payload)) return std::move(*outcome);

  return WD2Event{header.event_counter, header.timestamp, header.samples, header.sampling_period, header.channels,
                  std::get<SampleBuffer<float>>(std::move(payload))};
}

}  // namespace vesk
