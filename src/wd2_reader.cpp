#include "wd2_reader.hpp"

#include <array>

namespace vesk {

namespace {

// Payloads are kept below 2 GiB, the largest record the format is meant to hold.
constexpr std::uint64_t kPayloadLimit = std::uint64_t{1} << 31;

// samples x channels x 4, computed exactly: empty when negative or past the limit.
std::optional<std::size_t> payload_length(std::uint32_t samples, std::int32_t channels) {
  if (samples == 0 || channels == 0) return 0;
  if (channels < 0) return std::nullopt;
  // Both factors are below 2^32, so the product fits in 64 bits.
  std::uint64_t values = std::uint64_t{samples} * static_cast<std::uint32_t>(channels);
  if (values >= kPayloadLimit / sizeof(float)) return std::nullopt;
  return static_cast<std::size_t>(values * sizeof(float));
}

struct WD2Header {
  std::uint32_t event_counter;
  std::uint64_t timestamp;
  std::uint32_t samples;
  std::uint64_t sampling_period;
  std::int32_t channels;  // read only in the multi-channel layout
};

using HeaderBytes = std::array<std::byte, WD2Reader::kMultiChannelHeaderSize>;

WD2Header decode_header(const HeaderBytes& bytes, bool with_channels) {
  return {
      load_little_endian<std::uint32_t>(bytes.data()),
      load_little_endian<std::uint64_t>(bytes.data() + 4),
      load_little_endian<std::uint32_t>(bytes.data() + 12),
      load_little_endian<std::uint64_t>(bytes.data() + 16),
      with_channels ? load_little_endian<std::int32_t>(bytes.data() + 24) : 0,
  };
}

// The second record continues the first exactly when its counter is the next one
// (modulo 2^32) and its shape is the same; timestamps are not compared.
bool continues(const WD2Header& first, const WD2Header& second) {
  return second.event_counter == static_cast<std::uint32_t>(first.event_counter + 1) &&
         second.samples == first.samples && second.sampling_period == first.sampling_period &&
         second.channels == first.channels;
}

// The channel count that the start of the file shows. A single-channel file is read
// as multi-channel here too; its first sample then stands in for the channel word
// and its records almost never pass `continues`, which gives a count of 1.
std::variant<std::int32_t, StreamError> detect_channel_count(RecordStream& stream) {
  HeaderBytes bytes;
  if (auto error = stream.read_exact(bytes.data(), bytes.size())) return *error;
  WD2Header first = decode_header(bytes, true);

  // A length the format cannot hold means the first record is no multi-channel header.
  auto length = payload_length(first.samples, first.channels);
  if (!length) return 1;
  if (auto error = stream.skip(*length)) return *error;

  if (auto error = stream.read_exact(bytes.data(), bytes.size())) return *error;
  WD2Header second = decode_header(bytes, true);
  return continues(first, second) ? first.channels : 1;
}

}  // namespace

std::variant<WD2Reader, StreamError> WD2Reader::open(RecordStream stream) {
  auto detected = detect_channel_count(stream);
  if (auto* error = std::get_if<StreamError>(&detected)) return *error;
  if (auto error = stream.rewind()) return *error;
  return WD2Reader(std::move(stream), std::get<std::int32_t>(detected));
}

ReadOutcome<WD2Event> WD2Reader::next() {
  HeaderBytes bytes;
  std::size_t header_size = multi_channel() ? kMultiChannelHeaderSize : kSingleChannelHeaderSize;
  if (auto error = stream_.read_exact(bytes.data(), header_size)) return outcome_of<WD2Event>(*error);
  WD2Header header = decode_header(bytes, multi_channel());

  // The reader's count, never the record's own word, sizes the payload.
  auto length = payload_length(header.samples, channel_count_);
  if (!length) return InternalError{"capacity overflow"};
  auto payload = read_payload<WD2Event, float>(stream_, *length);
  if (auto* outcome = std::get_if<ReadOutcome<WD2Event>>(&payload)) return std::move(*outcome);

  return WD2Event{header.event_counter, header.timestamp, header.samples, header.sampling_period,
                  multi_channel() ? header.channels : channel_count_,
                  std::get<SampleBuffer<float>>(std::move(payload))};
}

}  // namespace vesk
