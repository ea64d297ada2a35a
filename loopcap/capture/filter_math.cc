#include "capture/filter_math.h"

#include <algorithm>
#include <complex>

namespace loopcap {
namespace {

// The minimum-phase filter is found through the cepstrum of the linear-phase one on a grid
// this much finer than its length; coarser grids alias the cepstrum (at 4 times the stop
// band rises to 114 dB and the pass band ripples by 0.02 dB; from 16 on both are as at 64,
// 119 dB and under 0.001 dB). A stream waits for its filters' design when it first starts.
constexpr size_t kGridPerTap = 16;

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
  // Each twiddle computed directly (repeated multiplication loses the stop band's depth),
  // once for every level; the blocks are then run through in order, which the cache needs
  // for the long filters' grids of megabytes.
  std::vector<Complex> twiddles(n / 2);
  const double angle = 2 * std::numbers::pi / static_cast<double>(n) * (inverse ? 1 : -1);
  for (size_t k = 0; k < n / 2; ++k) twiddles[k] = std::polar(1.0, angle * static_cast<double>(k));
  for (size_t length = 2; length <= n; length <<= 1) {
    const size_t stride = n / length;
    for (size_t i = 0; i < n; i += length) {
      for (size_t k = 0; k < length / 2; ++k) {
        const Complex u = a[i + k], v = a[i + k + length / 2] * twiddles[k * stride];
        a[i + k] = u + v;
        a[i + k + length / 2] = u - v;
      }
    }
  }
  if (inverse) {
    for (Complex& x : a) x /= static_cast<double>(n);
  }
}

}  // namespace

std::vector<double> MinimumPhase(const std::vector<double>& linear) {
  const size_t count = linear.size();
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

double CentreOfMass(const std::vector<double>& taps) {
  double moment = 0, sum = 0;
  for (size_t n = 0; n < taps.size(); ++n) {
    moment += static_cast<double>(n) * taps[n];
    sum += taps[n];
  }
  return moment / sum;
}

}  // namespace loopcap
