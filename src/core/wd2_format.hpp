// The WD2 record format: 32- and 64-bit little-endian header fields followed by
// float32 samples, in one of two layouts that the file does not name:
// single-channel (24-byte header) or multi-channel (28 bytes, ending in a channel
// count). Every reader of WD2 files takes the layouts, the payload rule and the
// layout detection from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "record_stream.hpp"

namespace vesk::wd2 {

constexpr std::size_t kSingleChannelHeaderSize = 24;
constexpr std::size_t kMultiChannelHeaderSize = 28;

// Payloads are kept below 2 GiB, the largest record the format is meant to hold.
constexpr std::uint64_t kPayloadLimit = std::uint64_t{1} << 31;

struct Header {
  std::uint32_t event_counter;
  std::uint64_t timestamp;
  std::uint32_t samples;
  std::uint64_t sampling_period;
  std::int32_t channels;  // on disk only in the multi-channel layout
};

// Records carry the channel word exactly when the count is 2 or more.
constexpr bool is_multi_channel(std::int32_t channel_count) { return channel_count >= 2; }

constexpr std::size_t layout_header_size(bool multi_channel) {
  return multi_channel ? kMultiChannelHeaderSize : kSingleChannelHeaderSize;
}
constexpr std::size_t header_size(std::int32_t channel_count) {
  return layout_header_size(is_multi_channel(channel_count));
}

using HeaderBytes = std::array<std::byte, kMultiChannelHeaderSize>;

// The fields at `bytes`, the channel word among them when `with_channels`.
inline Header decode_fields(const std::byte* bytes, bool with_channels) {
  return {
      load_little_endian<std::uint32_t>(bytes),
      load_little_endian<std::uint64_t>(bytes + 4),
      load_little_endian<std::uint32_t>(bytes + 12),
      load_little_endian<std::uint64_t>(bytes + 16),
      with_channels ? load_little_endian<std::int32_t>(bytes + 24) : 0,
  };
}

// A record's header in the layout given, `multi_channel` or not, of a file read
// with `channel_count` channels. The single-channel layout stores no channel
// word: its events have the count.
inline Header decode_header(const std::byte* bytes, bool multi_channel, std::int32_t channel_count) {
  Header header = decode_fields(bytes, multi_channel);
  if (!multi_channel) header.channels = channel_count;
  return header;
}

// A record's header in the layout that `channel_count` implies.
inline Header decode_header(const std::byte* bytes, std::int32_t channel_count) {
  return decode_header(bytes, is_multi_channel(channel_count), channel_count);
}

// A multi-channel file sizes every record by the count it is read with; a
// record whose own channel word says otherwise does not belong to it.
constexpr bool contradicts_channel_count(const Header& header, bool multi_channel, std::int32_t channel_count) {
  return multi_channel && header.channels != channel_count;
}

// samples x channels x 4, computed exactly: empty when negative or past the limit.
inline std::optional<std::size_t> payload_length(std::uint32_t samples, std::int32_t channels) {
  if (samples == 0 || channels == 0) return 0;
  if (channels < 0) return std::nullopt;
  // Both factors are below 2^32, so the product fits in 64 bits.
  std::uint64_t values = std::uint64_t{samples} * static_cast<std::uint32_t>(channels);
  if (values >= kPayloadLimit / sizeof(float)) return std::nullopt;
  return static_cast<std::size_t>(values * sizeof(float));
}

// The second record continues the first exactly when its counter is the next one
// (modulo 2^32) and its shape is the same; timestamps are not compared.
inline bool continues(const Header& first, const Header& second) {
  return second.event_counter == static_cast<std::uint32_t>(first.event_counter + 1) &&
         second.samples == first.samples && second.sampling_period == first.sampling_period &&
         second.channels == first.channels;
}

// What the detection makes of a first record that no second record continues:
// the channel count of its multi-channel reading when that reading is one the
// format can hold (2 or more channels, a payload below the limit), else 0. A
// multi-channel file whose second record was lost (a counter that skips) gives
// its count here, though the detection takes the single-channel layout.
inline std::int32_t uncontinued_channel_count(const std::byte* first_header_bytes) {
  Header first = decode_fields(first_header_bytes, true);
  if (!is_multi_channel(first.channels) || !payload_length(first.samples, first.channels)) return 0;
  return first.channels;
}

// The channel count that the start of a file shows, read from `source` (anything
// with `read_exact(std::byte*, size_t)` and `skip(size_t)` returning StreamStatus)
// from its first byte on. A single-channel file is read as multi-channel here too;
// its first sample then stands in for the channel word and its records almost
// never pass `continues`, which gives a count of 1. The caller rewinds.
template <class ByteSource>
std::variant<std::int32_t, StreamError> detect_channel_count(ByteSource& source) {
  HeaderBytes bytes{};  // cleared: compilers cannot see that a failed read leaves it unused
  if (auto error = source.read_exact(bytes.data(), bytes.size())) return *error;
  Header first = decode_fields(bytes.data(), true);

  // A length the format cannot hold means the first record is no multi-channel header.
  auto length = payload_length(first.samples, first.channels);
  if (!length) return 1;
  if (auto error = source.skip(*length)) return *error;

  if (auto error = source.read_exact(bytes.data(), bytes.size())) return *error;
  Header second = decode_fields(bytes.data(), true);
  return continues(first, second) ? first.channels : 1;
}

}  // namespace vesk::wd2
