#include "capture/decimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace loopcap {
namespace {

constexpr double kAmplitude = 16000;

// The decimator's output for `seconds` of a tone, frame by frame.
std::vector<int16_t> DecimateTone(double hz, double seconds) {
  Decimator decimator;
  std::vector<int16_t> out;
  const auto frames = static_cast<size_t>(seconds * 100);
  for (size_t f = 0; f < frames; ++f) {
    std::array<int16_t, kInternalFrameSamples> in;
    for (size_t i = 0; i < in.size(); ++i) {
      const double t = static_cast<double>(f * in.size() + i) / kInternalSampleRate;
      in[i] =
          static_cast<int16_t>(std::lround(kAmplitude * std::sin(2 * std::numbers::pi * hz * t)));
    }
    std::array<int16_t, Decimator::kOutputSamples> half;
    decimator.Process(in, half);
    out.insert(out.end(), half.begin(), half.end());
  }
  return out;
}

// What a listener of the 16 kHz stream gets: the band up to 6.5 kHz whole and at the time the
// stamps say (output sample m holds the input's audio kDelayInputSamples before sample 3m),
// and nothing of 8.5-24 kHz, which would otherwise fold back into the band (averaging each
// three samples lets 10 kHz through at -6 dB, as 6 kHz).
TEST(Decimator, KeepsTheBandAtItsTimeAndStopsWhatWouldFoldIntoIt) {
  struct Case {
    double hz;
    bool passes;
  };
  const Case cases[] = {{50, true},     {440, true},    {1000, true},   {3000, true},
                        {5000, true},   {6400, true},   {8700, false},  {10000, false},
                        {12000, false}, {15990, false}, {20000, false}, {23900, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    const std::vector<int16_t> out = DecimateTone(c.hz, 0.5);
    double error = 0, energy = 0;
    const size_t settled = 100;  // past the first frame's start from silence
    for (size_t m = settled; m < out.size(); ++m) {
      const double t =
          (3.0 * static_cast<double>(m) - Decimator::kDelayInputSamples) / kInternalSampleRate;
      const double expected = kAmplitude * std::sin(2 * std::numbers::pi * c.hz * t);
      error += (out[m] - expected) * (out[m] - expected);
      energy += static_cast<double>(out[m]) * out[m];
    }
    const double reference =
        kAmplitude * kAmplitude / 2 * static_cast<double>(out.size() - settled);
    if (c.passes) {
      // Level, shape and time: what is left over is 60 dB below the tone.
      EXPECT_LT(10 * std::log10(error / reference), -60.0);
    } else {
      EXPECT_LT(10 * std::log10(energy / reference), -70.0);
    }
  }
}

TEST(Decimator, ConstantsPassWholeFullScaleSaturatesAndResetForgetsThePast) {
  Decimator decimator;
  std::array<int16_t, Decimator::kOutputSamples> out;
  for (const int16_t level : {int16_t{32767}, int16_t{-32768}, int16_t{1234}}) {
    SCOPED_TRACE(level);
    std::array<int16_t, kInternalFrameSamples> in;
    in.fill(level);
    decimator.Process(in, out);
    decimator.Process(in, out);
    for (const int16_t v : out) ASSERT_EQ(v, level);
  }
  // A full-scale square wave overshoots (the band's limit rings): held at full scale, never
  // wrapped around to the other sign.
  std::array<int16_t, kInternalFrameSamples> square;
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 == 0 ? 32767 : -32768;
  decimator.Reset();
  decimator.Process(square, out);
  decimator.Process(square, out);
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t at = 3 * k + kInternalFrameSamples - Decimator::kDelayInputSamples;
    if (at % 24 < 4 || at % 24 > 20) continue;  // the edges
    EXPECT_EQ(out[k] > 0, (at / 24) % 2 == 0) << k << " " << out[k];
  }
  // After a reset nothing of the loud past reaches silence.
  decimator.Reset();
  std::array<int16_t, kInternalFrameSamples> silence{};
  decimator.Process(silence, out);
  for (const int16_t v : out) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace loopcap
