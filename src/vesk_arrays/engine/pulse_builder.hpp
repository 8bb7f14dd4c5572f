// The walk's visitor for pulse features: each record's samples are measured
// while they are in the chunk buffer, and only the header columns and the
// features are kept, never the waveforms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunk_reader.hpp"
#include "column_reader.hpp"
#include "pulse_features.hpp"
#include "record_formats.hpp"

namespace vesk::arrays {

// Whether the feature values of `events` events of `channels` channels, whose
// records take `record_bytes`, stay within max(64 MiB, 16 x those bytes). A
// record carries at least one 2-byte sample per channel, whose features take
// at most 56 bytes, so only a damaged channel count with no samples comes near it.
inline bool feature_values_allowed(std::uint64_t events, std::uint64_t record_bytes, std::size_t channels) {
  constexpr std::uint64_t kAllowance = std::uint64_t{64} << 20, kPerRecordByte = 16;
  constexpr std::uint64_t kValueBytes = 7 * sizeof(double);
  std::uint64_t limit = std::max(kAllowance, record_bytes * kPerRecordByte);
  return channels == 0 || events <= limit / kValueBytes / channels;
}

// Measures each record the walk meets and keeps its header; the samples are read
// out of the chunk buffer, or into a scratch buffer for a record larger than it.
template <class Records>
class PulseBuilder {
 public:
  using Sample = typename Records::Sample;

  // `batch`, when given, holds views of the columns to fill (see BatchBuilder).
  PulseBuilder(const Records& records, ChunkReader& source, const PulseSettings& settings, std::int32_t channels,
               std::uint64_t max_events, std::uint64_t max_bytes, PulseBatch<Records> batch = {})
      : records_(records),
        source_(source),
        settings_(settings),
        channels_(channels > 0 ? static_cast<std::size_t>(channels) : 0),
        max_events_(max_events),
        max_bytes_(max_bytes),
        batch_(std::move(batch)) {
    batch_.features.with_threshold = settings.has_threshold;
  }

  bool full() const { return batch_.events >= max_events_; }

  bool fits(std::size_t record_bytes) {
    if (batch_.events == 0) {
      reserve_for(record_bytes);
    } else if (bytes_ + record_bytes > max_bytes_) {
      return false;
    }
    bytes_ += record_bytes;
    return true;
  }

  ReadResult take(ChunkReader& source, const typename Records::Header& header, std::size_t length) {
    // Payloads are measured where they lie, so whole chunks are read ahead.
    source.set_read_ahead(true);
    if (length <= source.buffered()) {
      measure_record(source.data(), records_.samples(header, length));
      source.consume(length);
      return {length, 0};
    }
    std::size_t done = 0;
    while (done < length) {
      std::size_t piece = length - done;
      // From a pipe the bytes are known to exist only once read: grow with them.
      if (!source.sized()) piece = std::min(piece, std::max(source.chunk_size(), done));
      payload_.resize(done + piece);
      ReadResult got = source.read_into(payload_.data() + done, piece);
      done += got.bytes;
      if (got.error || got.bytes < piece) return {done, got.error};
    }
    measure_record(payload_.data(), records_.samples(header, length));
    return {done, 0};
  }

  // The record was whole: its features, written by take, count now.
  void keep(const typename Records::Header& header, std::size_t length) {
    batch_.columns.append(header);
    commit_features();
    batch_.events += 1;
    last_length_ = length;
    last_samples_ = records_.samples(header, length);
  }

  // Measures, in one loop, the records that follow whole in the chunk with the
  // length of the last one (see BatchBuilder::take_repeats).
  void take_repeats(ChunkReader& source, Position& at) {
    if (max_bytes_ <= bytes_) return;
    const std::size_t record_bytes = records_.header_size() + last_length_;
    std::uint64_t room = std::min<std::uint64_t>({repeat_room(source, record_bytes), max_events_ - batch_.events,
                                                  (max_bytes_ - bytes_) / record_bytes});
    if (room == 0) return;
    batch_.columns.reserve(batch_.events + room);
    reserve_features(batch_.events + room, bytes_ + room * record_bytes);
    typename Records::Columns::Appender headers(batch_.columns);
    std::uint64_t taken = take_records_of_length(records_, source.data(), room, last_length_, last_samples_, at,
                                                 [&](const typename Records::Header& header, const std::byte* payload) {
                                                   measure_record(payload, last_samples_);
                                                   commit_features();
                                                   headers.put(header);
                                                 });
    batch_.columns.commit(taken);
    std::uint64_t bytes = taken * record_bytes;
    source.consume(bytes);
    bytes_ += bytes;
    batch_.events += taken;
    at.entry += taken;
    at.offset += bytes;
  }

  PulseBatch<Records> finish() {
    batch_.columns.shrink_to_fit();
    batch_.features.for_each([](auto& column) { column.shrink_to_fit(); });
    return std::move(batch_);
  }

 private:
  // Room for the features of `events` events, exact for a file of records of one
  // size (see BatchBuilder::reserve_for).
  void reserve_for(std::size_t record_bytes) {
    if (!source_.sized()) return;
    std::uint64_t expected = expected_events(source_.bytes_left(0), record_bytes, max_events_, max_bytes_);
    batch_.columns.reserve(expected);
    reserve_features(expected, expected * record_bytes);
  }

  void reserve_features(std::uint64_t events, std::uint64_t record_bytes) {
    std::size_t values = checked_feature_values(events, record_bytes);
    batch_.features.for_each([&](auto& column) { column.reserve(values); });
  }

  // The feature values of `events` events whose records take `record_bytes`,
  // refused (AllocationFailure) past feature_values_allowed.
  std::size_t checked_feature_values(std::uint64_t events, std::uint64_t record_bytes) const {
    if (!feature_values_allowed(events, record_bytes, channels_)) {
      double wanted = static_cast<double>(events) * static_cast<double>(channels_) * 7 * sizeof(double);
      throw AllocationFailure(wanted < static_cast<double>(SIZE_MAX) ? static_cast<std::size_t>(wanted) : SIZE_MAX);
    }
    return static_cast<std::size_t>(events * channels_);
  }

  // Writes the features of every channel of one payload past the columns' ends;
  // commit_features() counts them once the record is known to be whole.
  void measure_record(const std::byte* payload, std::uint64_t samples) {
    auto& columns = batch_.features;
    checked_feature_values(batch_.events + 1, bytes_);
    columns.for_each([&](auto& column) { column.reserve_more(channels_); });
    std::size_t count = static_cast<std::size_t>(samples);
    for (std::size_t channel = 0; channel < channels_; ++channel) {
      const std::byte* bytes = payload + channel * count * sizeof(Sample);
      ChannelFeatures features = measure_channel<Sample>(bytes, count, settings_);
      columns.baseline.end()[channel] = features.baseline;
      columns.baseline_rms.end()[channel] = features.baseline_rms;
      columns.amplitude.end()[channel] = features.amplitude;
      columns.peak_index.end()[channel] = features.peak_index;
      columns.integral.end()[channel] = features.integral;
      columns.cfd_index.end()[channel] = features.cfd_index;
      if (settings_.has_threshold) columns.time_over_threshold.end()[channel] = features.time_over_threshold;
    }
  }

  void commit_features() {
    batch_.features.for_each([&](auto& column) { column.commit(channels_); });
  }

  const Records& records_;
  ChunkReader& source_;
  PulseSettings settings_;
  std::size_t channels_;  // measured per record: 1 for WD1, the layout's count for WD2
  std::uint64_t max_events_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  std::size_t last_length_ = 0;
  std::uint64_t last_samples_ = 0;
  std::vector<std::byte> payload_;  // a record larger than the chunk buffer
  PulseBatch<Records> batch_;
};

}  // namespace vesk::arrays
