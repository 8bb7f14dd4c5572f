// Pulse features of one channel's samples (baseline, its rms, amplitude, peak,
// integral, constant-fraction time, time over threshold) and the columns a batch
// of them goes into; pulse_builder.hpp measures records with them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "growable_array.hpp"
#include "record_formats.hpp"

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

namespace pulse_detail {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The loops below keep kLanes partial results: a single running sum or maximum is
// one chain of dependent additions, several times slower than the vector units
// that independent lanes let the compiler use. The sums' rounding differs from a
// running sum's only as any other order of summation does.
constexpr std::size_t kLanes = 8;

template <class Value>
Value lanes_sum(const Value (&lanes)[kLanes]) {
  Value total{};
  for (Value lane : lanes) total += lane;
  return total;
}

struct SumOf {
  double sum;
  bool finite;
};

// The sum of x[begin, end) and whether every sample in it is finite: x - x is
// 0 for a finite sample and NaN for a NaN or an infinity, and a NaN stays.
inline SumOf sum_of(const double* x, std::size_t begin, std::size_t end) {
  double sums[kLanes] = {}, checks[kLanes] = {};
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      sums[lane] += x[i + lane];
      checks[lane] += x[i + lane] - x[i + lane];
    }
  }
  for (std::size_t lane = 0; i < end; ++i, ++lane) {
    sums[lane] += x[i];
    checks[lane] += x[i] - x[i];
  }
  return {lanes_sum(sums), lanes_sum(checks) == 0.0};
}

inline double squares_about(const double* x, std::size_t begin, std::size_t end, double mean) {
  double sums[kLanes] = {};
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      double deviation = x[i + lane] - mean;
      sums[lane] += deviation * deviation;
    }
  }
  for (std::size_t lane = 0; i < end; ++i, ++lane) sums[lane] += (x[i] - mean) * (x[i] - mean);
  return lanes_sum(sums);
}

struct WindowPass {
  double maximum, sum, over_threshold;
  bool finite;
};

// One pass over the pulse window of y = sign * (x - baseline). The sign is +1
// or -1, so y is exact and the same wherever it is computed again.
inline WindowPass window_pass(const double* x, std::size_t begin, std::size_t end, double baseline, double sign,
                              double threshold) {
  double maxima[kLanes], sums[kLanes] = {}, counts[kLanes] = {}, checks[kLanes] = {};
  std::fill(std::begin(maxima), std::end(maxima), -std::numeric_limits<double>::infinity());
  auto add = [&](std::size_t lane, double sample) {
    double y = sign * (sample - baseline);
    maxima[lane] = y > maxima[lane] ? y : maxima[lane];
    sums[lane] += y;
    counts[lane] += y >= threshold ? 1.0 : 0.0;
    checks[lane] += sample - sample;
  };
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) add(lane, x[i + lane]);
  }
  for (std::size_t lane = 0; i < end; ++i, ++lane) add(lane, x[i]);
  double maximum = maxima[0];
  for (double lane : maxima) maximum = std::max(maximum, lane);
  return {maximum, lanes_sum(sums), lanes_sum(counts), lanes_sum(checks) == 0.0};
}

inline std::size_t clipped(std::uint64_t index, std::size_t samples) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(index, samples));
}

}  // namespace pulse_detail

// The features of one channel's samples x[0, samples), in float64.
inline ChannelFeatures measure_channel(const double* x, std::size_t samples, const PulseSettings& settings) {
  using namespace pulse_detail;
  ChannelFeatures features{kNaN, kNaN, kNaN, kNaN, kNaN, -1, -1};
  std::size_t b0 = clipped(settings.baseline_start, samples), b1 = clipped(settings.baseline_stop, samples);
  if (b0 >= b1) return features;
  SumOf baseline_sum = sum_of(x, b0, b1);
  if (!baseline_sum.finite) return features;
  auto baseline_count = static_cast<double>(b1 - b0);
  double baseline = baseline_sum.sum / baseline_count;
  features.baseline = baseline;
  features.baseline_rms = std::sqrt(squares_about(x, b0, b1, baseline) / baseline_count);

  std::size_t w0 = clipped(settings.window_start, samples), w1 = clipped(settings.window_stop, samples);
  if (w0 >= w1) return features;
  double sign = settings.negative ? -1.0 : 1.0;
  // With no threshold the count is not wanted; a NaN threshold counts nothing.
  double threshold = settings.has_threshold ? settings.threshold : kNaN;
  WindowPass pass = window_pass(x, w0, w1, baseline, sign, threshold);
  if (!pass.finite) return features;
  auto y = [&](std::size_t k) { return sign * (x[k] - baseline); };
  std::size_t peak = w0;
  while (y(peak) != pass.maximum) ++peak;
  features.amplitude = pass.maximum;
  features.peak_index = static_cast<std::int64_t>(peak);
  features.integral = pass.sum;
  if (settings.has_threshold) features.time_over_threshold = static_cast<std::int64_t>(pass.over_threshold);
  if (pass.maximum > 0) {
    double level = settings.fraction * pass.maximum;
    for (std::size_t k = peak; k > w0; --k) {
      double below = y(k - 1);
      if (below < level) {
        features.cfd_index = static_cast<double>(k - 1) + (level - below) / (y(k) - below);
        break;
      }
    }
  }
  return features;
}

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
