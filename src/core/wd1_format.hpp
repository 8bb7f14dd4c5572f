// The WD1 record format: a 24-byte header of six signed 32-bit little-endian
// words, the first of them the record's size, followed by unsigned 16-bit samples.
// Every reader of WD1 files takes the layout and the payload rule from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "record_stream.hpp"

namespace vesk::wd1 {

constexpr std::size_t kHeaderSize = 24;

struct Header {
  std::int32_t event_size;  // as stored, not the number of bytes consumed
  std::int32_t board_id;
  std::int32_t pattern;
  std::int32_t board_channel;
  std::int32_t event_counter;
  std::int32_t timestamp;
};

inline Header decode_header(const std::byte* bytes) {
  auto word = [&](int index) { return load_little_endian<std::int32_t>(bytes + 4 * index); };
  return {word(0), word(1), word(2), word(3), word(4), word(5)};
}

// The payload is event_size - 24 rounded toward zero to an even length, so 23, 24
// and 25 all carry no samples. A size below 23 is not a record: empty.
inline std::optional<std::int32_t> payload_length(std::int32_t event_size) {
  constexpr auto header = static_cast<std::int32_t>(kHeaderSize);
  if (event_size < header - 1) return std::nullopt;
  return (event_size - header) / 2 * 2;
}

// Whether two records plausibly come from one recording: the same board.
inline bool same_settings(const Header& first, const Header& second) { return second.board_id == first.board_id; }

// Whether `second` plausibly is the record written right after `first` by the
// same board: the next counter (modulo 2^32) and the same board. Used to find
// where records resume after damage.
inline bool follows(const Header& first, const Header& second) {
  return static_cast<std::uint32_t>(second.event_counter) == static_cast<std::uint32_t>(first.event_counter) + 1 &&
         same_settings(first, second);
}

// Whether `later` plausibly is a later record of the same board than `earlier`,
// with triggers lost between them: a counter ahead by less than 2^31.
inline bool precedes(const Header& earlier, const Header& later) {
  std::uint32_t ahead = static_cast<std::uint32_t>(later.event_counter) - static_cast<std::uint32_t>(earlier.event_counter);
  return ahead != 0 && ahead < (std::uint32_t{1} << 31) && later.board_id == earlier.board_id;
}

}  // namespace vesk::wd1
