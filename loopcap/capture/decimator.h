// 48 kHz to 16 kHz for the echo-cancelled session's output: a linear-phase low-pass (a
// Kaiser-windowed sinc, flat to about 6.5 kHz and at least 70 dB down from 8.5 kHz) computed
// at every third sample. Averaging each three samples instead lets 8-24 kHz fold back into
// the band: a cymbal at 12 kHz comes out at 4 kHz only 9.5 dB down, and the top of the
// band itself is 3.5 dB down at 8 kHz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "capture/frames.h"

namespace loopcap {

class Decimator {
 public:
  static constexpr size_t kTaps = 103;
  // The taps padded with a leading zero to a multiple of four, summed four at a time.
  static constexpr size_t kPaddedTaps = (kTaps + 3) / 4 * 4;
  // The filter's delay: each output sample holds the audio of the input sample this many
  // samples before the one it was computed at. A whole number of output samples, so the
  // output's times are the input's less a constant.
  static constexpr size_t kDelayInputSamples = (kTaps - 1) / 2;
  static constexpr uint64_t kDelayNs = kDelayInputSamples * 1'000'000'000ull / kInternalSampleRate;
  static_assert(kDelayInputSamples % 3 == 0);
  static constexpr size_t kOutputSamples = kInternalFrameSamples / 3;

  // The 160 output samples of one 10 ms frame, following on from the frames before it since
  // the last Reset.
  void Process(const std::array<int16_t, kInternalFrameSamples>& in,
               std::array<int16_t, kOutputSamples>& out);
  // The next frame does not follow on from the last one: forget the audio before it.
  void Reset() { history_.fill(0.0f); }

 private:
  // The last kPaddedTaps - 1 input samples, oldest first.
  std::array<float, kPaddedTaps - 1> history_{};
};

}  // namespace loopcap
