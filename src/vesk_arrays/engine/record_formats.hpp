// The two record formats as the columnar engine walks them: the header size, the
// decoded header, the payload length or the field that makes a record one the
// format cannot hold, and the columns the headers go into. Every rule comes from
// the core's format headers; this file only arranges them for column building.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/wd1_format.hpp"
#include "core/wd2_format.hpp"
#include "header_columns.hpp"

namespace vesk::arrays {

// The field and value that make a record one the format cannot hold.
struct FormatFault {
  const char* field;
  std::int64_t value;
};

struct WD1Records {
  using Header = wd1::Header;
  using Sample = std::uint16_t;
  using Timestamp = std::int32_t;

  using Columns = HeaderColumns<Header, &Header::event_size, &Header::board_id, &Header::pattern,
                                &Header::board_channel, &Header::event_counter, &Header::timestamp>;
  static constexpr const char* kColumnNames[] = {"event_size",    "board_id",      "pattern",
                                                 "board_channel", "event_counter", "timestamp"};

  std::size_t header_size() const { return wd1::kHeaderSize; }
  Header decode(const std::byte* bytes) const { return wd1::decode_header(bytes); }
  std::variant<std::size_t, FormatFault> payload_length(const Header& header) const {
    auto length = wd1::payload_length(header.event_size);
    if (!length) return FormatFault{"event_size", header.event_size};
    return static_cast<std::size_t>(*length);
  }
  // Samples of one channel, which is all a WD1 record holds.
  std::uint64_t samples(const Header&, std::size_t payload_length) const { return payload_length / sizeof(Sample); }
  Timestamp timestamp(const Header& header) const { return header.timestamp; }
  bool follows(const Header& first, const Header& second) const { return wd1::follows(first, second); }
  bool precedes(const Header& earlier, const Header& later) const { return wd1::precedes(earlier, later); }
  bool same_settings(const Header& first, const Header& second) const { return wd1::same_settings(first, second); }
  std::uint32_t counter(const Header& header) const { return static_cast<std::uint32_t>(header.event_counter); }
  // The field that sets the record's length, for a record whose end meets no valid record.
  FormatFault length_field(const Header& header) const { return {"event_size", header.event_size}; }
};

struct WD2Records {
  using Header = wd2::Header;
  using Sample = float;
  using Timestamp = std::uint64_t;

  using Columns = HeaderColumns<Header, &Header::event_counter, &Header::timestamp, &Header::samples,
                                &Header::sampling_period, &Header::channels>;
  static constexpr const char* kColumnNames[] = {"event_counter", "timestamp", "samples", "sampling_period",
                                                 "channels"};

  std::int32_t channel_count;  // sizes every payload, as the layout detection or the user set it
  bool multi_channel;          // the layout: records carry a channel word, which must agree

  std::size_t header_size() const { return wd2::layout_header_size(multi_channel); }
  Header decode(const std::byte* bytes) const { return wd2::decode_header(bytes, multi_channel, channel_count); }
  std::variant<std::size_t, FormatFault> payload_length(const Header& header) const {
    if (wd2::contradicts_channel_count(header, multi_channel, channel_count)) {
      return FormatFault{"channels", header.channels};
    }
    auto length = wd2::payload_length(header.samples, channel_count);
    if (!length) {
      if (channel_count < 0) return FormatFault{"channels", channel_count};
      return FormatFault{"samples", header.samples};
    }
    return *length;
  }
  std::uint64_t samples(const Header& header, std::size_t) const { return header.samples; }
  Timestamp timestamp(const Header& header) const { return header.timestamp; }
  bool follows(const Header& first, const Header& second) const { return wd2::follows(first, second); }
  bool precedes(const Header& earlier, const Header& later) const { return wd2::precedes(earlier, later); }
  bool same_settings(const Header& first, const Header& second) const { return wd2::same_settings(first, second); }
  std::uint32_t counter(const Header& header) const { return header.event_counter; }
  FormatFault length_field(const Header& header) const { return {"samples", header.samples}; }
};

}  // namespace vesk::arrays
