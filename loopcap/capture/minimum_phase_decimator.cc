#include "capture/minimum_phase_decimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <numbers>

#include "capture/filter_math.h"

#ifdef LOOPCAP_DECIMATOR_AVX2
#include <immintrin.h>
#endif

namespace loopcap {
namespace {

// The same band as libsoxr's high quality, which this replaces for whole factors: flat to
// 91.25% of the output's Nyquist frequency, the stop band from it on.
constexpr double kPassFraction = 0.9125;
constexpr double kStopBandDb = 120.0;
// The minimum-phase filter is found through the cepstrum of the linear-phase one on a grid
// this much finer than its length; coarser grids alias the cepstrum and lift the stop band.
constexpr size_t kGridPerTap = 64;

using Complex = std::complex<double>;

// In place, size a power of two; inverse scales by 1/n.
void Fft(std::vector<Complex>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(length) * (inverse ? 1 : -1);
    for (size_t k = 0; k < length / 2; ++k) {
      // Each twiddle computed directly: repeated multiplication loses the stop band's depth.
      const Complex w = std::polar(1.0, angle * static_cast<double>(k));
      for (size_t i = 0; i < n; i += length) {
        const Complex u = a[i + k], v = a[i + k + length / 2] * w;
        a[i + k] = u + v;
        a[i + k + length / 2] = u - v;
      }
    }
  }
  if (inverse) {
    for (Complex& x : a) x /= static_cast<double>(n);
  }
}

// A Kaiser-windowed sinc for the band, then the minimum-phase filter of the same magnitude
// (the folded real cepstrum): its energy comes first, so its delay is a few samples, not half
// its length.
std::vector<double> DesignTaps(uint32_t factor) {
  const double stop = 0.5 / factor;  // cycles per input sample
  const double pass = stop * kPassFraction;
  const double beta = 0.1102 * (kStopBandDb - 8.7);
  const double width = 2 * std::numbers::pi * (stop - pass);
  const auto count = static_cast<size_t>(std::ceil((kStopBandDb - 8) / (2.285 * width))) + 1;
  const std::vector<double> linear = KaiserSinc(count, (pass + stop) / 2, beta);
  size_t grid = 1;
  while (grid < count * kGridPerTap) grid <<= 1;
  std::vector<Complex> a(grid);
  for (size_t n = 0; n < count; ++n) a[n] = linear[n];
  Fft(a, false);
  // The stop band's zeros have no logarithm; a floor far below the stop band keeps it.
  for (Complex& x : a) x = std::log(std::max(std::abs(x), 1e-10));
  Fft(a, true);
  for (size_t n = 1; n < grid / 2; ++n) {
    a[n] *= 2;
    a[grid - n] = 0;
  }
  Fft(a, false);
  for (Complex& x : a) x = std::exp(x);
  Fft(a, true);
  std::vector<double> taps(count);
  double gain = 0;
  for (size_t n = 0; n < count; ++n) gain += taps[n] = a[n].real();
  for (double& t : taps) t /= gain;  // a constant comes out as itself
  return taps;
}

// Designing takes milliseconds (tens for the largest factors); a stream reconnects with the
// same factor, so each is designed once.
const std::vector<double>& TapsFor(uint32_t factor) {
  static std::mutex mutex;
  static std::map<uint32_t, std::vector<double>> designed;
  const std::lock_guard lock(mutex);
  auto it = designed.find(factor);
  if (it == designed.end()) it = designed.emplace(factor, DesignTaps(factor)).first;
  return it->second;  // a map's elements stay where they are
}

// The outputs whose windows end on line[first], line[first + step], ... up to the line's end:
// a window ends on the newest input sample it holds and begins n - 1 samples before it. Four
// outputs at a time share each load of the taps (the loads, not the arithmetic, are what a
// filter this long waits for), each summed in two halves so that no sum waits for the
// addition before it. One output alone is summed the same way, so the output does not
// depend on how the input was cut into packets.
void Run(const float* h, size_t n, const float* line, size_t first, size_t end, size_t step,
         std::vector<float>& out) {
  size_t i = first;
  for (; i + 3 * step < end; i += 4 * step) {
    const float* x = line + i - (n - 1);
    Float4 a0{}, a1{}, a2{}, a3{}, b0{}, b1{}, b2{}, b3{};
    for (size_t j = 0; j < n; j += 8) {
      const Float4 t = Load4(h + j), u = Load4(h + j + 4);
      a0 += t * Load4(x + j);
      b0 += u * Load4(x + j + 4);
      a1 += t * Load4(x + step + j);
      b1 += u * Load4(x + step + j + 4);
      a2 += t * Load4(x + 2 * step + j);
      b2 += u * Load4(x + 2 * step + j + 4);
      a3 += t * Load4(x + 3 * step + j);
      b3 += u * Load4(x + 3 * step + j + 4);
    }
    out.push_back(Sum4(a0 + b0));
    out.push_back(Sum4(a1 + b1));
    out.push_back(Sum4(a2 + b2));
    out.push_back(Sum4(a3 + b3));
  }
  for (; i < end; i += step) {
    const float* x = line + i - (n - 1);
    Float4 a{}, b{};
    for (size_t j = 0; j < n; j += 8) {
      a += Load4(h + j) * Load4(x + j);
      b += Load4(h + j + 4) * Load4(x + j + 4);
    }
    out.push_back(Sum4(a + b));
  }
}

#ifdef LOOPCAP_DECIMATOR_AVX2
// The same with eight lanes and fused multiply-adds, where the processor has them: half the
// loads and half the CPU time of the four-lane run.
__attribute__((target("avx2,fma"))) float Sum8(__m256 v) {
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  float lanes[4];
  _mm_storeu_ps(lanes, four);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

__attribute__((target("avx2,fma"))) void RunAvx2(const float* h, size_t n, const float* line,
                                                 size_t first, size_t end, size_t step,
                                                 std::vector<float>& out) {
  size_t i = first;
  for (; i + 3 * step < end; i += 4 * step) {
    const float* x = line + i - (n - 1);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (size_t j = 0; j < n; j += 16) {
      const __m256 t = _mm256_loadu_ps(h + j), u = _mm256_loadu_ps(h + j + 8);
      a0 = _mm256_fmadd_ps(t, _mm256_loadu_ps(x + j), a0);
      b0 = _mm256_fmadd_ps(u, _mm256_loadu_ps(x + j + 8), b0);
      a1 = _mm256_fmadd_ps(t, _mm256_loadu_ps(x + step + j), a1);
      b1 = _mm256_fmadd_ps(u, _mm256_loadu_ps(x + step + j + 8), b1);
      a2 = _mm256_fmadd_ps(t, _mm256_loadu_ps(x + 2 * step + j), a2);
      b2 = _mm256_fmadd_ps(u, _mm256_loadu_ps(x + 2 * step + j + 8), b2);
      a3 = _mm256_fmadd_ps(t, _mm256_loadu_ps(x + 3 * step + j), a3);
      b3 = _mm256_fmadd_ps(u, _mm256_loadu_ps(x + 3 * step + j + 8), b3);
    }
    out.push_back(Sum8(_mm256_add_ps(a0, b0)));
    out.push_back(Sum8(_mm256_add_ps(a1, b1)));
    out.push_back(Sum8(_mm256_add_ps(a2, b2)));
    out.push_back(Sum8(_mm256_add_ps(a3, b3)));
  }
  for (; i < end; i += step) {
    const float* x = line + i - (n - 1);
    __m256 a = _mm256_setzero_ps(), b = a;
    for (size_t j = 0; j < n; j += 16) {
      a = _mm256_fmadd_ps(_mm256_loadu_ps(h + j), _mm256_loadu_ps(x + j), a);
      b = _mm256_fmadd_ps(_mm256_loadu_ps(h + j + 8), _mm256_loadu_ps(x + j + 8), b);
    }
    out.push_back(Sum8(_mm256_add_ps(a, b)));
  }
}
#endif

}  // namespace

MinimumPhaseDecimator::MinimumPhaseDecimator(uint32_t factor, [[maybe_unused]] Lanes lanes)
    : factor_(std::clamp<uint32_t>(factor, 2, kMaxFactor)) {
  const std::vector<double>& taps = TapsFor(factor_);
  // The delay at low frequencies is the taps' centre of mass.
  double moment = 0, sum = 0;
  for (size_t n = 0; n < taps.size(); ++n) {
    moment += static_cast<double>(n) * taps[n];
    sum += taps[n];
  }
  delay_ = moment / sum;
  const size_t padded = (taps.size() + 15) / 16 * 16;
  taps_.assign(padded, 0.0f);
  for (size_t n = 0; n < taps.size(); ++n) taps_[padded - 1 - n] = static_cast<float>(taps[n]);
#ifdef LOOPCAP_DECIMATOR_AVX2
  use_avx2_ =
      lanes == Lanes::kBest && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  Reset();
}

void MinimumPhaseDecimator::Reset() {
  line_.assign(taps_.size() - 1, 0.0f);
  since_output_ = factor_ - 1;  // the next input sample is computed at
}

void MinimumPhaseDecimator::Process(const float* in, size_t count, std::vector<float>& out) {
  const size_t history = taps_.size() - 1;
  line_.insert(line_.end(), in, in + count);
  // The new samples follow the history; the first of them to compute at is the one that
  // completes the group the last output began.
  const size_t first = history + (factor_ - 1 - since_output_);
#ifdef LOOPCAP_DECIMATOR_AVX2
  if (use_avx2_) {
    RunAvx2(taps_.data(), taps_.size(), line_.data(), first, line_.size(), factor_, out);
  } else {
    Run(taps_.data(), taps_.size(), line_.data(), first, line_.size(), factor_, out);
  }
#else
  Run(taps_.data(), taps_.size(), line_.data(), first, line_.size(), factor_, out);
#endif
  since_output_ = static_cast<uint32_t>((since_output_ + count) % factor_);
  line_.erase(line_.begin(), line_.end() - static_cast<ptrdiff_t>(history));
}

}  // namespace loopcap
