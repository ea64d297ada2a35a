#include "capture/minimum_phase_decimator.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include "capture/filter_math.h"

#ifdef LOOPCAP_DECIMATOR_AVX2
#include <immintrin.h>
#endif

namespace loopcap {
namespace {

// A Kaiser-windowed sinc for the band, made minimum-phase.
std::vector<double> DesignTaps(uint32_t factor) {
  const double stop = 0.5 / factor;  // cycles per input sample
  return MinimumPhase(KaiserLowPass(stop * kPassFraction, stop, kStopBandDb));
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
  delay_ = CentreOfMass(taps);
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
