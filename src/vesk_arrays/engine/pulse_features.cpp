// The pulse features of one channel, from its samples as they lie in the file
// (little-endian uint16 or float32), computed in float64. Built with
// -fopenmp-simd: the sums and extremes are reductions in any order, which lets
// the compiler use the vector units (a running sum is one long chain of
// dependent additions, several times slower). Their rounding differs from a
// running sum's only as any other order of summation does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/record_stream.hpp"
#include "pulse_features.hpp"

namespace vesk::arrays {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Samples read straight out of the chunk buffer, where they need not be aligned.
template <class Sample>
class Samples {
 public:
  explicit Samples(const std::byte* bytes) : bytes_(bytes) {}
  double operator[](std::size_t index) const { return as<double>(index); }
  template <class Value>
  Value as(std::size_t index) const {
    return static_cast<Value>(load_little_endian<Sample>(bytes_ + index * sizeof(Sample)));
  }

 private:
  const std::byte* bytes_;
};

struct SumOf {
  double sum;
  bool finite;
};

// A sum of float32 samples in float64 cannot overflow: it is finite exactly when
// every sample is, for a NaN or an infinity carries into it.
inline bool all_finite(double sum) { return std::isfinite(sum); }

// The sum of x[begin, end), and whether every sample in it is finite.
template <class Sample>
SumOf sum_of(Samples<Sample> x, std::size_t begin, std::size_t end) {
  double sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t i = begin; i < end; ++i) sum += x[i];
  return {sum, all_finite(sum)};
}

template <class Sample>
double squares_about(Samples<Sample> x, std::size_t begin, std::size_t end, double mean) {
  double sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t i = begin; i < end; ++i) sum += (x[i] - mean) * (x[i] - mean);
  return sum;
}

struct WindowPass {
  double top;  // the largest sample for positive pulses, the smallest for negative ones
  double sum;  // of x - baseline
  bool finite;
};

// The window pass, one loop per polarity and sample type. Rounding keeps order
// (though not strictly), so the largest y = sign * (x - baseline) is reached at
// the largest sample for positive pulses and at the smallest for negative ones,
// perhaps also earlier, at a sample that rounds to the same y; and sum(y) = sign * (sum(x) -
// count * baseline): the baseline is taken off once, as each operation more per
// sample would cost as much as the rest of the loop.
//
// WD2's float32 samples: the extreme is found among the float32 values, four to
// a vector register (widening to float64 is exact and keeps order, so it is the
// same sample), and the sum is float64 over eight lanes: eight independent
// chains of additions, where one or two would wait on each addition's latency.
template <bool kNegative>
WindowPass float_window_pass(const std::byte* bytes, std::size_t begin, std::size_t end, double baseline) {
  constexpr std::size_t kLanes = 8;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  auto extreme = [](float a, float b) {
    if constexpr (kNegative) {
      return b < a ? b : a;
    } else {
      return b > a ? b : a;
    }
  };
  double sums[kLanes] = {};
  float tops[kLanes];
  for (float& top : tops) top = kNegative ? kInfinity : -kInfinity;
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
#pragma omp simd
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      float value = load_little_endian<float>(bytes + 4 * (i + lane));
      sums[lane] += value;
      tops[lane] = extreme(tops[lane], value);
    }
  }
  for (std::size_t lane = 0; i < end; ++i, ++lane) {
    float value = load_little_endian<float>(bytes + 4 * i);
    sums[lane] += value;
    tops[lane] = extreme(tops[lane], value);
  }
  double sum = 0;
  float top = tops[0];
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    sum += sums[lane];
    top = extreme(top, tops[lane]);
  }
  return {static_cast<double>(top), sum - static_cast<double>(end - begin) * baseline, all_finite(sum)};
}

// WD1's integer samples: summed and compared as integers, several to a vector
// register and with no conversion, and exactly. They are taken less 2^15, as
// signed 16-bit values: the base instruction set compares those eight to a
// register, where unsigned ones need several instructions for each four.
template <bool kNegative>
WindowPass integer_window_pass(const std::byte* bytes, std::size_t begin, std::size_t end, double baseline) {
  constexpr std::uint16_t kBias = 0x8000;
  // A block's sum of values in [-2^15, 2^15) fits 32 signed bits.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::int64_t sum = 0;
  std::int16_t top = kNegative ? INT16_MAX : INT16_MIN;
  for (std::size_t start = begin; start < end; start += kBlock) {
    std::size_t stop = end - start < kBlock ? end : start + kBlock;
    std::int32_t block_sum = 0;
    std::int16_t block_top = top;
    if constexpr (kNegative) {
#pragma omp simd reduction(+ : block_sum) reduction(min : block_top)
      for (std::size_t i = start; i < stop; ++i) {
        auto value = static_cast<std::int16_t>(load_little_endian<std::uint16_t>(bytes + 2 * i) ^ kBias);
        block_sum += value;
        block_top = value < block_top ? value : block_top;
      }
    } else {
#pragma omp simd reduction(+ : block_sum) reduction(max : block_top)
      for (std::size_t i = start; i < stop; ++i) {
        auto value = static_cast<std::int16_t>(load_little_endian<std::uint16_t>(bytes + 2 * i) ^ kBias);
        block_sum += value;
        block_top = value > block_top ? value : block_top;
      }
    }
    sum += block_sum;
    top = block_top;
  }
  auto count = static_cast<std::int64_t>(end - begin);
  auto unbiased_top = static_cast<std::uint16_t>(static_cast<std::uint16_t>(top) ^ kBias);
  double unbiased_sum = static_cast<double>(sum + count * kBias);
  return {static_cast<double>(unbiased_top), unbiased_sum - static_cast<double>(count) * baseline, true};
}

template <class Sample>
std::int64_t count_at_least(Samples<Sample> x, std::size_t begin, std::size_t end, double baseline, double sign,
                            double threshold) {
  double count = 0;
#pragma omp simd reduction(+ : count)
  for (std::size_t i = begin; i < end; ++i) count += sign * (x[i] - baseline) >= threshold ? 1.0 : 0.0;
  return static_cast<std::int64_t>(count);
}

// The first index in [begin, end) where x is `top`, which one of them is.
// Blocks are checked whole, which the vector units do at once, and only the
// block that holds it is walked.
template <class Sample>
std::size_t first_at(Samples<Sample> x, std::size_t begin, std::size_t end, double top) {
  constexpr std::size_t kBlock = 32;
  std::size_t start = begin;
  for (; start + kBlock <= end; start += kBlock) {
    // Samples compare in their own width, four or eight to a register (and
    // the hits are counted in it): `top` is one of them, so no precision is lost.
    auto wanted = static_cast<Sample>(top);
    using Hits = std::conditional_t<std::is_integral_v<Sample>, std::uint16_t, std::uint32_t>;
    Hits hits = 0;
#pragma omp simd reduction(+ : hits)
    for (std::size_t i = start; i < start + kBlock; ++i) hits += x.template as<Sample>(i) == wanted ? 1 : 0;
    if (hits > 0) break;
  }
  while (start + 1 < end && x[start] != top) ++start;
  return start;
}

// The first index in [begin, end) where y = sign * (x - baseline) is
// `amplitude`, the largest y, which y[end - 1] is. The subtraction is done as in
// y's definition, in float64, two lanes per 128 bits; blocks are checked whole
// and only the block that holds it is walked.
template <class Sample>
std::size_t first_y_at(Samples<Sample> x, std::size_t begin, std::size_t end, double baseline, double sign,
                       double amplitude) {
  constexpr std::size_t kBlock = 32;
  std::size_t start = begin;
  for (; start + kBlock <= end; start += kBlock) {
    std::uint32_t hits = 0;
#pragma omp simd reduction(+ : hits)
    for (std::size_t i = start; i < start + kBlock; ++i) hits += sign * (x[i] - baseline) == amplitude ? 1 : 0;
    if (hits > 0) break;
  }
  while (start + 1 < end && sign * (x[start] - baseline) != amplitude) ++start;
  return start;
}

std::size_t clipped(std::uint64_t index, std::size_t samples) {
  return static_cast<std::size_t>(index < samples ? index : samples);
}

}  // namespace

template <class Sample>
ChannelFeatures measure_channel(const std::byte* bytes, std::size_t samples, const PulseSettings& settings) {
  Samples<Sample> x(bytes);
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
  WindowPass pass;
  if constexpr (std::is_integral_v<Sample>) {
    pass = settings.negative ? integer_window_pass<true>(bytes, w0, w1, baseline)
                             : integer_window_pass<false>(bytes, w0, w1, baseline);
  } else {
    pass = settings.negative ? float_window_pass<true>(bytes, w0, w1, baseline)
                             : float_window_pass<false>(bytes, w0, w1, baseline);
  }
  if (!pass.finite) return features;
  std::size_t peak = first_at(x, w0, w1, pass.top);
  auto y = [&](std::size_t k) { return sign * (x[k] - baseline); };
  double amplitude = y(peak);
  // Distinct integer samples below 2^16 stay distinct once a baseline in their
  // range is taken off; float32 ones far smaller than the baseline need not, and
  // an earlier sample may then reach the same y. As y keeps order, that can only
  // be when the float32 value next to the top, on the pulse's other side, does.
  if constexpr (!std::is_integral_v<Sample>) {
    auto top = static_cast<float>(pass.top);
    double next = std::nextafter(top, settings.negative ? std::numeric_limits<float>::infinity()
                                                        : -std::numeric_limits<float>::infinity());
    if (sign * (next - baseline) == amplitude) peak = first_y_at(x, w0, peak + 1, baseline, sign, amplitude);
  }
  features.amplitude = amplitude;
  features.peak_index = static_cast<std::int64_t>(peak);
  features.integral = sign * pass.sum;
  if (settings.has_threshold) {
    features.time_over_threshold = count_at_least(x, w0, w1, baseline, sign, settings.threshold);
  }
  if (amplitude > 0) {
    double level = settings.fraction * amplitude;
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

template ChannelFeatures measure_channel<std::uint16_t>(const std::byte*, std::size_t, const PulseSettings&);
template ChannelFeatures measure_channel<float>(const std::byte*, std::size_t, const PulseSettings&);

}  // namespace vesk::arrays
