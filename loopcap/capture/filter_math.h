// What the windowed-sinc filters of the capture engine and the echo canceller share: the
// Kaiser-windowed sinc, its window's Bessel function and a four-lane float sum.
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
