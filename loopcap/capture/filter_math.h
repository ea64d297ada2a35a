// What the windowed-sinc filters of the capture engine and the echo canceller share: the
// Kaiser-windowed sinc, its window's Bessel function, its minimum-phase form and a four-lane
// float sum.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <vector>

namespace loopcap {

// The modified Bessel function of the first kind, order 0, by its power series (ample for
// Kaiser windows up to beta 10).
inline double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// A Kaiser-windowed sinc low-pass of `count` taps, symmetric about its middle (linear phase),
// the cutoff in cycles per sample, scaled so that a constant comes out as itself.
inline std::vector<double> KaiserSinc(size_t count, double cutoff, double beta) {
  const double middle = static_cast<double>(count - 1) / 2;
  std::vector<double> taps(count);
  double sum = 0;
  for (size_t n = 0; n < count; ++n) {
    const double x = static_cast<double>(n) - middle;
    const double sinc =
        x == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
    const double r = x / middle;
    taps[n] = sinc * BesselI0(beta * std::sqrt(1 - r * r)) / BesselI0(beta);
    sum += taps[n];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

// The Kaiser-windowed sinc flat to `pass` and at least `stop_band_db` down from `stop`
// (cycles per sample; stop_band_db above 50), as short as Kaiser's estimate allows.
inline std::vector<double> KaiserLowPass(double pass, double stop, double stop_band_db) {
  const double beta = 0.1102 * (stop_band_db - 8.7);
  const double width = 2 * std::numbers::pi * (stop - pass);
  const auto count = static_cast<size_t>(std::ceil((stop_band_db - 8) / (2.285 * width))) + 1;
  return KaiserSinc(count, (pass + stop) / 2, beta);
}

// The minimum-phase filter of the same magnitude as `linear` (through its folded real
// cepstrum), as many taps, scaled so that a constant comes out as itself: its energy comes
// first, so its delay is a few samples, not half its length. Takes milliseconds for a few
// hundred taps, a few hundred for ten thousand.
std::vector<double> MinimumPhase(const std::vector<double>& linear);

// A filter's delay at low frequencies (its group delay at 0 Hz), in samples.
double CentreOfMass(const std::vector<double>& taps);

// Four floats in one register (SSE on x86-64, NEON on ARM): the compiler does not reorder a
// float sum on its own, so the lanes are written out.
using Float4 = float __attribute__((vector_size(16)));

inline Float4 Load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float Sum4(Float4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace loopcap
