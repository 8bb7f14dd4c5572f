// Pulse features of one channel's samples (baseline, its rms, amplitude, peak,
// integral, constant-fraction time, time over threshold) and the columns a batch
// of them goes into; pulse_builder.hpp measures records with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable_array.hpp"

namespace vesk::arrays {

// What to measure: sample-index windows [start, stop) (a stop past the trace is
// its end), the pulses' direction, the constant fraction and the threshold.
struct PulseSettings {
  std::uint64_t baseline_start = 0, baseline_stop = 8;
  std::uint64_t window_start = 0, window_stop = UINT64_MAX;
  bool negative = false;
  double fraction = 0.5;
  bool has_threshold = false;
  double threshold = 0;
};

// The features of one channel of one event.
struct ChannelFeatures {
  double baseline, baseline_rms, amplitude, integral, cfd_index;
  std::int64_t peak_index, time_over_threshold;
};

// The features of one channel's `samples` samples, stored little-endian at
// `bytes` (uint16 for WD1, float32 for WD2; no alignment needed), in float64.
template <class Sample>
ChannelFeatures measure_channel(const std::byte* bytes, std::size_t samples, const PulseSettings& settings);

// A batch's features, channels values per event in event order.
struct FeatureColumns {
  GrowableArray<double> baseline, baseline_rms, amplitude, integral, cfd_index;
  GrowableArray<std::int64_t> peak_index, time_over_threshold;
  bool with_threshold = false;  // time_over_threshold is measured

  // Calls `visit(column)` for each measured column, in the order read returns them.
  template <class Visit>
  void for_each(Visit&& visit) {
    visit(baseline);
    visit(baseline_rms);
    visit(amplitude);
    visit(peak_index);
    visit(integral);
    visit(cfd_index);
    if (with_threshold) visit(time_over_threshold);
  }
};

// The events of one batch as header columns and pulse features.
template <class Records>
struct PulseBatch {
  typename Records::Columns columns;
  FeatureColumns features;
  std::size_t events = 0;
};

}  // namespace vesk::arrays
