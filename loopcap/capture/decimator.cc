#include "capture/decimator.h"

#include <algorithm>
#include <cmath>

#include "capture/filter_math.h"

namespace loopcap {
namespace {

constexpr double kCutoffHz = 7500.0;  // half way through the transition band
constexpr double kKaiserBeta = 6.76;  // about 70 dB of stop-band attenuation

using Taps = std::array<float, Decimator::kPaddedTaps>;

Taps MakeTaps() {
  const std::vector<double> taps =
      KaiserSinc(Decimator::kTaps, kCutoffHz / kInternalSampleRate, kKaiserBeta);
  // The padding goes first, on the oldest sample.
  Taps out{};
  constexpr size_t kPadding = Decimator::kPaddedTaps - Decimator::kTaps;
  for (size_t n = 0; n < taps.size(); ++n) out[kPadding + n] = static_cast<float>(taps[n]);
  return out;
}

}  // namespace

void Decimator::Process(const std::array<int16_t, kInternalFrameSamples>& in,
                        std::array<int16_t, kOutputSamples>& out) {
  static const Taps taps = MakeTaps();
  // The history, then the frame: output k is computed at input sample 3k of the frame, the
  // newest sample its window holds.
  std::array<float, kPaddedTaps - 1 + kInternalFrameSamples> line;
  std::copy(history_.begin(), history_.end(), line.begin());
  std::copy(in.begin(), in.end(), line.begin() + (kPaddedTaps - 1));
  for (size_t k = 0; k < kOutputSamples; ++k) {
    const float* x = line.data() + 3 * k;
    Float4 sum{};
    for (size_t j = 0; j < kPaddedTaps; j += 4) sum += Load4(taps.data() + j) * Load4(x + j);
    out[k] = static_cast<int16_t>(std::lround(std::clamp(Sum4(sum), -32768.0f, 32767.0f)));
  }
  std::copy(line.end() - static_cast<ptrdiff_t>(kPaddedTaps - 1), line.end(), history_.begin());
}

}  // namespace loopcap
