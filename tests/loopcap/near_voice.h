// How much of a near voice an echo canceller's output keeps, against the voice alone.
//
// An echo canceller's output may lag its input by its own processing: WebRTC's module at
// 48 kHz by 718 samples (its band filters, the echo canceller's blocks and the noise
// suppressor's frames), which the coordinator takes out of its frames' stamps; speexdsp's
// not at all. Compared sample by sample at the wrong lag, a canceller that kept the voice
// whole would seem to have taken it 20-50 dB down, so the voice is compared at the lag that
// fits it best, up to 25 ms, and the lag is reported.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loopcap::testing {

struct NearFigures {
  double level_error_db;  // the output's level against the voice's
  double gain_db;         // of the voice's own component (the output projected on it)
  double si_sdr_db;       // scale-invariant: the fitted voice against everything else
  size_t lag_samples;     // how far the output lags the voice
};

inline constexpr size_t kLargestLagSamples = 1200;  // 25 ms at 48 kHz

// out[i] and near[i] belong to the same input sample; both as long.
inline NearFigures MeasureNear(const std::vector<int16_t>& out, const std::vector<int16_t>& near) {
  const size_t n = std::min(out.size(), near.size());
  if (n <= 2 * kLargestLagSamples) return {};
  const auto dot = [&](size_t lag, size_t stride) {
    double sum = 0;
    for (size_t i = kLargestLagSamples; i < n; i += stride) {
      sum += static_cast<double>(out[i]) * near[i - lag];
    }
    return sum;
  };
  size_t lag = 0;
  double best = -1;
  for (size_t candidate = 0; candidate <= kLargestLagSamples; ++candidate) {
    const double fit = std::abs(dot(candidate, 3));
    if (fit > best) {
      best = fit;
      lag = candidate;
    }
  }
  double out_energy = 0, near_energy = 0;
  for (size_t i = kLargestLagSamples; i < n; ++i) {
    out_energy += static_cast<double>(out[i]) * out[i];
    near_energy += static_cast<double>(near[i - lag]) * near[i - lag];
  }
  if (near_energy <= 0) return {};
  const double out_near = dot(lag, 1);
  const double alpha = out_near / near_energy;
  const double target = alpha * alpha * near_energy;
  const double distortion = out_energy - 2 * alpha * out_near + target;
  return {10 * std::log10(out_energy / near_energy),
          20 * std::log10(std::max(std::abs(alpha), 1e-6)),
          10 * std::log10(target / std::max(distortion, 1.0)), lag};
}

}  // namespace loopcap::testing
