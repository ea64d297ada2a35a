#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "capture/minimum_phase_decimator.h"
#include "capture/minimum_phase_resampler.h"

namespace loopcap {
namespace {

struct ToneFit {
  double level_db;  // against the tone that went in
  double delay;     // input samples by which the output's tone lies behind it
  double rest_db;   // what the tone does not explain, against the tone
};

// The output for `inputs` samples of a tone of `cycles` per input sample, fitted with a sine
// of the same frequency past the filter's start; output k lies at input sample k * step.
template <typename Filter>
ToneFit FilterTone(Filter& filter, double step, double cycles, size_t inputs) {
  std::vector<float> in(inputs), out;
  for (size_t n = 0; n < inputs; ++n) {
    in[n] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * cycles * static_cast<double>(n)));
  }
  filter.Process(in.data(), in.size(), out);
  const double w = 2 * std::numbers::pi * cycles * step;
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  const size_t begin = out.size() / 4;
  for (size_t k = begin; k < out.size(); ++k) {
    const double s = std::sin(w * static_cast<double>(k));
    const double c = std::cos(w * static_cast<double>(k));
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += out[k] * s;
    xc += out[k] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double rest = 0, tone = 0;
  for (size_t k = begin; k < out.size(); ++k) {
    const double fitted =
        a * std::sin(w * static_cast<double>(k)) + b * std::cos(w * static_cast<double>(k));
    rest += (out[k] - fitted) * (out[k] - fitted);
    tone += 0.125;  // the input tone's power, amplitude 0.5
  }
  // a sin(wk) + b cos(wk) = r sin(wk + phi): the tone of input sample n - delay.
  const double phase = std::atan2(b, a);
  return {20 * std::log10(std::hypot(a, b) / 0.5), -phase / (2 * std::numbers::pi * cycles),
          10 * std::log10(std::max(rest, 1e-300) / tone)};
}

ToneFit DecimateTone(MinimumPhaseDecimator& decimator, double cycles, size_t inputs) {
  return FilterTone(decimator, decimator.factor(), cycles, inputs);
}

using Lanes = MinimumPhaseDecimator::Lanes;

// What a listener of the converted stream gets, for each whole factor the capture meets
// (48 and 96 kHz to 16 kHz, 96 to 48 kHz): the band to 91% of the output's Nyquist frequency
// whole and at the time the stamps say, and nothing of what lies above it, which would fold
// back into the band. The delay is what the stamps take in, so it must stay small.

TEST(MinimumPhaseDecimator, KeepsTheBandAtItsDelayAndStopsWhatWouldFoldIntoIt) {
  const std::pair<uint32_t, Lanes> cases[] = {
      {2, Lanes::kBest}, {3, Lanes::kBest}, {6, Lanes::kBest}, {3, Lanes::kFourLanes}};
  for (const auto& [factor, lanes] : cases) {
    SCOPED_TRACE(::testing::Message() << factor << (lanes == Lanes::kBest ? "" : ", four lanes"));
    const double nyquist = 0.5 / factor;  // the output's, in cycles per input sample
    for (const double fraction : {0.0125, 0.125, 0.5, 0.8, 0.9}) {
      SCOPED_TRACE(fraction);
      MinimumPhaseDecimator decimator(factor, lanes);
      const ToneFit fit = DecimateTone(decimator, fraction * nyquist, 48000 * factor / 3);
      EXPECT_NEAR(fit.level_db, 0.0, 0.01);
      EXPECT_LT(fit.rest_db, -100.0);
      // The delay grows towards the band's top; speech sits low in it.
      if (fraction <= 0.125) {
        EXPECT_NEAR(fit.delay, decimator.delay_input_samples(), 0.5);
      }
    }
    for (const double fraction : {1.02, 1.3, 1.9, factor - 0.05}) {
      SCOPED_TRACE(fraction);
      MinimumPhaseDecimator decimator(factor, lanes);
      const ToneFit fit = DecimateTone(decimator, fraction * nyquist, 48000 * factor / 3);
      EXPECT_LT(std::max(fit.level_db, fit.rest_db), -115.0);
    }
    MinimumPhaseDecimator decimator(factor);
    EXPECT_LT(decimator.delay_input_samples() / factor, 4.0);  // output samples: 0.25 ms
  }
}

// A packet may hold any number of samples: the output is the same however the input is cut,
// one output per factor input samples from the first, and Reset starts over from silence.
// The widest sums and the four-lane ones give the same output but for rounding.
TEST(MinimumPhaseDecimator, OutputDoesNotDependOnHowTheInputIsCut) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  std::vector<float> in(4801);
  for (float& x : in) x = noise(random);
  std::vector<float> four_lanes;
  MinimumPhaseDecimator(3, Lanes::kFourLanes).Process(in.data(), in.size(), four_lanes);
  for (const Lanes lanes : {Lanes::kBest, Lanes::kFourLanes}) {
    SCOPED_TRACE(lanes == Lanes::kBest ? "best" : "four lanes");
    MinimumPhaseDecimator whole(3, lanes);
    std::vector<float> expected;
    whole.Process(in.data(), in.size(), expected);
    ASSERT_EQ(expected.size(), (in.size() + 2) / 3);
    EXPECT_EQ(whole.samples_since_output(), (in.size() - 1) % 3);
    for (size_t k = 0; k < expected.size(); ++k) ASSERT_NEAR(expected[k], four_lanes[k], 1e-6) << k;
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{480}, size_t{441}}) {
      SCOPED_TRACE(piece);
      MinimumPhaseDecimator cut(3, lanes);
      std::vector<float> out;
      for (size_t start = 0; start < in.size(); start += piece) {
        cut.Process(in.data() + start, std::min(piece, in.size() - start), out);
        EXPECT_EQ(out.size(), (std::min(start + piece, in.size()) + 2) / 3);
      }
      EXPECT_EQ(out, expected);
    }
    std::vector<float> again;
    whole.Reset();
    whole.Process(in.data(), in.size(), again);
    EXPECT_EQ(again, expected);
  }
}

// The rates servers run at that are not a whole factor above the output's go through a
// short interpolator up to the next multiple of it first: the same promise as the
// decimator's, at the input's own rate. Its phases' delays differ, so a tone near the band's
// top shows its phase's pattern if the phases are wrong (the rest, not the level).
TEST(MinimumPhaseResampler, KeepsTheBandAtItsDelayAndStopsWhatWouldFoldIntoIt) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {44100, 16000}, {88200, 48000}, {22050, 16000}, {88200, 16000}, {48000, 16000}};
  for (const auto& [in_rate, out_rate] : cases) {
    SCOPED_TRACE(::testing::Message() << in_rate << " to " << out_rate);
    ASSERT_TRUE(MinimumPhaseResampler::Handles(in_rate, out_rate));
    const double step = static_cast<double>(in_rate) / out_rate;
    const double nyquist = 0.5 / step;  // the output's, in cycles per input sample
    const size_t inputs = in_rate;      // a second
    for (const double fraction : {0.0125, 0.125, 0.5, 0.8, 0.9}) {
      SCOPED_TRACE(fraction);
      MinimumPhaseResampler resampler(in_rate, out_rate);
      const ToneFit fit = FilterTone(resampler, step, fraction * nyquist, inputs);
      EXPECT_NEAR(fit.level_db, 0.0, 0.01);
      EXPECT_LT(fit.rest_db, -100.0);
      if (fraction <= 0.125) {
        EXPECT_NEAR(fit.delay, resampler.delay_input_samples(), 0.5);
      }
    }
    // Up to the input's own Nyquist frequency, where its images begin.
    for (const double fraction : {1.02, 1.3, 1.9, step - 0.05}) {
      if (fraction >= step) continue;
      SCOPED_TRACE(fraction);
      MinimumPhaseResampler resampler(in_rate, out_rate);
      const ToneFit fit = FilterTone(resampler, step, fraction * nyquist, inputs);
      EXPECT_LT(std::max(fit.level_db, fit.rest_db), -115.0);
    }
    EXPECT_LT(MinimumPhaseResampler(in_rate, out_rate).delay_input_samples() / step, 4.0);
  }
}

// The echo-cancelled session's path from a 44.1 kHz device: up to 48 kHz keeping only the
// band of 16 kHz, where the session's output goes on to. Checked through a decimator to 16
// kHz whose stop band is deeper than the session's own low-pass, so that whatever the
// interpolator lets fold into that band shows: the same promise as the whole conversion's.
TEST(MinimumPhaseResampler, OnTheWayToALowerFinalRateKeepsThatRatesBandClean) {
  struct OnToFinal {
    MinimumPhaseResampler first{44100, 48000, 16000};
    MinimumPhaseDecimator then{3};
    std::vector<float> middle;
    void Process(const float* in, size_t count, std::vector<float>& out) {
      middle.clear();
      first.Process(in, count, middle);
      then.Process(middle.data(), middle.size(), out);
    }
  };
  ASSERT_TRUE(MinimumPhaseResampler::Handles(44100, 48000, 16000));
  const double step = 44100.0 / 16000;
  const double nyquist = 0.5 / step;  // the final rate's, in cycles per input sample
  for (const double fraction : {0.0125, 0.125, 0.5, 0.8, 0.9}) {
    SCOPED_TRACE(fraction);
    OnToFinal chain;
    const ToneFit fit = FilterTone(chain, step, fraction * nyquist, 44100);
    EXPECT_NEAR(fit.level_db, 0.0, 0.01);
    EXPECT_LT(fit.rest_db, -100.0);
    if (fraction <= 0.125) {
      const double delay =
          chain.first.delay_input_samples() + chain.then.delay_input_samples() * 44100.0 / 48000;
      EXPECT_NEAR(fit.delay, delay, 0.5);
    }
  }
  for (const double fraction : {1.02, 1.3, 1.9, step - 0.05}) {
    SCOPED_TRACE(fraction);
    OnToFinal chain;
    const ToneFit fit = FilterTone(chain, step, fraction * nyquist, 44100);
    EXPECT_LT(std::max(fit.level_db, fit.rest_db), -115.0);
  }
  // At 48 kHz itself the band is whole, at the delay the stamps take in. (Above 8 kHz the
  // output also carries images of the band's top, 64 dB down, which the way on stops; a low
  // tone's images all fall where the interpolator stops them.)
  for (const double hz : {200.0, 2000.0, 7000.0}) {
    SCOPED_TRACE(hz);
    MinimumPhaseResampler resampler(44100, 48000, 16000);
    const ToneFit fit = FilterTone(resampler, 44100.0 / 48000, hz / 44100, 44100);
    EXPECT_NEAR(fit.level_db, 0.0, 0.01);
    if (hz < 1000) {
      EXPECT_LT(fit.rest_db, -100.0);
      EXPECT_NEAR(fit.delay, resampler.delay_input_samples(), 0.5);
    }
  }
  EXPECT_LT(MinimumPhaseResampler(44100, 48000, 16000).delay_input_samples(), 0.5 * 44.1);
}

TEST(MinimumPhaseResampler, TakesLowerRatesItCanConvertExactlyAndLeavesTheRest) {
  const struct {
    uint32_t in_rate, out_rate, final_rate;
    bool handled;
  } cases[] = {
      {48000, 16000, 16000, true},
      {44100, 16000, 16000, true},
      {96000, 48000, 48000, true},
      {88200, 48000, 48000, true},
      {32000, 16000, 16000, true},
      {24000, 16000, 16000, true},
      {192000, 16000, 16000, true},
      {16000, 16000, 16000, false},
      {8000, 16000, 16000, false},
      {44100, 48000, 48000, false},  // up to 48 kHz with its whole band
      {44100, 48000, 16000, true},   // up to 48 kHz, on to 16 kHz
      {96000, 48000, 16000, true},
      {88200, 48000, 16000, true},   // up to 96 kHz, down to 48
      {32000, 48000, 16000, false},  // 16 kHz's next multiple is 32 kHz itself
      {22050, 48000, 16000, false},  // 32 kHz, not a multiple of 48
      {48000, 48000, 16000, false},  // nothing to convert
      {16000, 48000, 16000, false},
      {44100, 16000, 48000, false},           // a final rate above the output's
      {384000, 16000, 16000, false},          // 24 times
      {44101, 16000, 16000, false},           // 48,000 / 44,101 steps
      {3u << 30, 1u << 31, 1u << 31, false},  // its next multiple past 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinimumPhaseResampler::Handles(c.in_rate, c.out_rate, c.final_rate), c.handled)
        << c.in_rate << " to " << c.out_rate << " on to " << c.final_rate;
  }
}

// Any cut of the input gives the same output, and the lag says where the newest output lies:
// after every piece, output k (at input sample k times 44,100 / 16,000, or 44,100 / 48,000
// on the way to 16 kHz) is the newest sample's time less the lag, to within rounding, for
// the filters' low-frequency delay.
TEST(MinimumPhaseResampler, OutputDoesNotDependOnHowTheInputIsCutAndTheLagPlacesIt) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  std::vector<float> in(4801);
  for (float& x : in) x = noise(random);
  // Through the interpolator and the decimator, and through the interpolator alone.
  for (const uint32_t out_rate : {16000u, 48000u}) {
    SCOPED_TRACE(out_rate);
    MinimumPhaseResampler whole(44100, out_rate, 16000);
    std::vector<float> expected;
    whole.Process(in.data(), in.size(), expected);
    const double step = 44100.0 / out_rate;
    // Output k lies at input sample k * step; the first at sample 0.
    EXPECT_EQ(expected.size(),
              static_cast<size_t>(std::ceil(static_cast<double>(in.size()) / step)));
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{441}, size_t{480}}) {
      SCOPED_TRACE(piece);
      MinimumPhaseResampler cut(44100, out_rate, 16000);
      std::vector<float> out;
      for (size_t start = 0; start < in.size(); start += piece) {
        const size_t count = std::min(piece, in.size() - start);
        cut.Process(in.data() + start, count, out);
        const double newest = static_cast<double>(start + count - 1);
        const double placed = newest - cut.lag_input_samples();
        const double due = static_cast<double>(out.size() - 1) * step - cut.delay_input_samples();
        ASSERT_NEAR(placed, due, 1e-6) << start;
      }
      EXPECT_EQ(out, expected);
    }
    std::vector<float> again;
    whole.Reset();
    whole.Process(in.data(), in.size(), again);
    EXPECT_EQ(again, expected);
  }
}

}  // namespace
}  // namespace loopcap
