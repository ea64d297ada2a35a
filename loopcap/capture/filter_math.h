// What the windowed-sinc filters of the capture engine and the echo canceller share: the
// Kaiser window's Bessel function and a four-lane float sum.
#pragma once

#include <cstring>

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
