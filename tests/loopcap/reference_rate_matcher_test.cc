#include "aec/reference_rate_matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>

namespace loopcap {
namespace {

constexpr double kRate = kInternalSampleRate;
constexpr uint64_t kMs = 1'000'000;

// Frame k of a stream whose true rate is kRate·(1 + ppm·1e-6), carrying a sine of `hz` at
// amplitude 0.5 (or silence), stamped with the true time of its first sample from 10 s on.
InternalAudioFrame Frame(size_t k, double ppm, double hz, uint64_t jitter_ns = 0) {
  const double rate = kRate * (1 + ppm * 1e-6);
  InternalAudioFrame frame;
  const double start = static_cast<double>(k * kInternalFrameSamples) / rate;
  frame.timestamp_ns =
      10'000'000'000 + static_cast<uint64_t>(std::llround(start * 1e9)) + jitter_ns;
  frame.timing.has_qpc = true;
  frame.timing.qpc_ns = frame.timestamp_ns;
  for (size_t n = 0; n < kInternalFrameSamples; ++n) {
    const double t = static_cast<double>(k * kInternalFrameSamples + n) / rate;
    frame.samples[n] =
        static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * hz * t)));
  }
  return frame;
}

TEST(StreamRate, PooledSlopeOverRunsSettlesAndRefusesTheAbsurd) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int64_t> jitter(-200'000, 200'000);  // ±0.2 ms
  for (const double ppm : {0.0, 80.0, -100.0}) {
    SCOPED_TRACE(ppm);
    StreamRate rate;
    size_t runs = 0;
    for (size_t k = 0; k < 3000; ++k) {
      if (k >= 1000 && k < 1100) continue;  // 1 s that never came: a second run
      const uint64_t t = Frame(k, ppm, 0).timestamp_ns;
      runs += rate.Add(static_cast<uint64_t>(static_cast<int64_t>(t) + jitter(rng)),
                       kInternalFrameSamples, false)
                  ? 1
                  : 0;
      if (k == 150) {
        EXPECT_FALSE(rate.rate().has_value());  // 1.5 s: not yet
      }
    }
    EXPECT_EQ(runs, 2u);
    ASSERT_TRUE(rate.rate().has_value());
    EXPECT_NEAR((*rate.rate() / kRate - 1) * 1e6, ppm, 3.0);
  }
  StreamRate absurd;
  for (size_t k = 0; k < 1000; ++k) {
    absurd.Add(Frame(k, 10'000, 0).timestamp_ns, kInternalFrameSamples, false);
  }
  EXPECT_FALSE(absurd.rate().has_value());
}

// After a reconnection (possibly another device) the rate is the new connection's alone:
// 20 s at +300 ppm pooled with it would still read about +200 ppm 3 s into the new one.
TEST(StreamRate, ANewConnectionForgetsWhatTheOldOneMeasured) {
  StreamRate rate;
  for (size_t k = 0; k < 2000; ++k)
    rate.Add(Frame(k, 300, 0).timestamp_ns, kInternalFrameSamples, false);
  ASSERT_TRUE(rate.rate().has_value());
  EXPECT_NEAR((*rate.rate() / kRate - 1) * 1e6, 300, 3.0);
  const uint64_t reconnected = Frame(2100, 300, 0).timestamp_ns;
  for (size_t k = 0; k < 300; ++k) {
    const uint64_t t =
        reconnected + (Frame(k, -100, 0).timestamp_ns - Frame(0, -100, 0).timestamp_ns);
    EXPECT_TRUE(rate.Add(t, kInternalFrameSamples, false, k == 0) == (k == 0)) << k;
    if (k == 150) {
      EXPECT_FALSE(rate.rate().has_value());  // settling again
    }
  }
  ASSERT_TRUE(rate.rate().has_value());
  EXPECT_NEAR((*rate.rate() / kRate - 1) * 1e6, -100, 3.0);
}

TEST(ReferenceRateMatcher, OneClockPassesTheReferenceThroughUntouched) {
  ReferenceRateMatcher matcher;
  std::vector<InternalAudioFrame> out;
  for (size_t k = 0; k < 1000; ++k) {
    const InternalAudioFrame mic = Frame(k, 0, 0);
    matcher.NoteMicFrame(mic, mic.timestamp_ns);
    const InternalAudioFrame loopback = Frame(k, 0, 440);
    out.clear();
    matcher.Push(loopback, loopback.timestamp_ns, loopback.timestamp_ns + 10 * kMs, out);
    ASSERT_EQ(out.size(), 1u) << k;
    ASSERT_EQ(out[0].samples, loopback.samples) << k;
    ASSERT_EQ(out[0].timestamp_ns, loopback.timestamp_ns) << k;
  }
  EXPECT_EQ(matcher.ratio(), 1.0);
}

// The loopback 1000 ppm off the microphone: once both rates are known, the matcher turns
// out one frame per microphone frame, and each output sample is the loopback's sine at the
// time the frame's stamp gives it on the microphone's clock, to better than -60 dB.
TEST(ReferenceRateMatcher, ResamplesToTheMicrophoneRateOnItsClock) {
  for (const double ppm : {1000.0, -1000.0}) {
    SCOPED_TRACE(ppm);
    ReferenceRateMatcher matcher;
    std::vector<InternalAudioFrame> out;
    size_t mic_k = 0, loopback_k = 0;
    const auto time_of = [](size_t k, double p) { return Frame(k, p, 0).timestamp_ns; };
    // Both streams in true-time order, 20 s.
    while (mic_k < 2000) {
      if (time_of(loopback_k + 1, ppm) <= time_of(mic_k + 1, 0)) {
        const InternalAudioFrame loopback = Frame(loopback_k++, ppm, 1000);
        matcher.Push(loopback, loopback.timestamp_ns, loopback.timestamp_ns + 10 * kMs, out);
      } else {
        const InternalAudioFrame mic = Frame(mic_k++, 0, 0);
        matcher.NoteMicFrame(mic, mic.timestamp_ns);
      }
    }
    EXPECT_NEAR((1 / matcher.ratio() - 1) * 1e6, ppm, 1.0);
    // From 3 s on: as many frames as the microphone's, in step, and the sine where it was.
    size_t from = 0;
    while (out[from].timestamp_ns < 13'000'000'000u) ++from;
    const size_t frames = out.size() - from;
    EXPECT_NEAR(static_cast<double>(frames), 1700.0, 2.0);
    double signal = 0, error = 0;
    for (size_t f = from; f < out.size(); ++f) {
      if (f > from) {
        EXPECT_NEAR(static_cast<double>(out[f].timestamp_ns - out[f - 1].timestamp_ns), 1e7, 2e3);
      }
      for (size_t n = 0; n < kInternalFrameSamples; ++n) {
        const double t = static_cast<double>(out[f].timestamp_ns - 10'000'000'000u) * 1e-9 +
                         static_cast<double>(n) / kRate;
        const double expected = 0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000 * t);
        signal += expected * expected;
        error += (out[f].samples[n] - expected) * (out[f].samples[n] - expected);
      }
    }
    EXPECT_LT(10 * std::log10(error / signal), -60.0);
  }
}

// After a gap the loopback starts a new run: output resumes at the new frames' time. When
// its times resume from before the gap instead, the frames' arrival gives them away: from
// half a second on, output resumes at the time they came; and when its times come back to
// the true ones later, so does the output, at once. A stall's backlog, late but coming at
// once, keeps its own times.
TEST(ReferenceRateMatcher, AfterAGapOutputResumesAtTheTrueTime) {
  struct Scene {
    const char* name;
    size_t check_from;
    // The loopback frames pushed at step k: (frame whose samples and time it carries,
    // frame whose true time it has).
    std::function<std::vector<std::pair<size_t, size_t>>(size_t k)> pushed;
  };
  const std::vector<Scene> scenes = {
      {"0.5 s lost, times of the new frames", 450,
       [](size_t k) {
         return k >= 400 && k < 450 ? std::vector<std::pair<size_t, size_t>>{}
                                    : std::vector<std::pair<size_t, size_t>>{{k, k}};
       }},
      {"0.5 s lost, times resumed from before the gap", 500,
       [](size_t k) {
         if (k >= 400 && k < 450) return std::vector<std::pair<size_t, size_t>>{};
         return std::vector<std::pair<size_t, size_t>>{{k >= 450 ? k - 50 : k, k}};
       }},
      {"times resumed from before a gap, then the true ones again", 500,
       [](size_t k) {
         if (k >= 400 && k < 450) return std::vector<std::pair<size_t, size_t>>{};
         return std::vector<std::pair<size_t, size_t>>{{k >= 450 && k < 600 ? k - 50 : k, k}};
       }},
      {"0.6 s stalled, its frames then at once", 0,
       [](size_t k) {
         std::vector<std::pair<size_t, size_t>> frames;
         if (k >= 400 && k < 460) return frames;
         for (size_t late = k == 460 ? 400 : k; late <= k; ++late) frames.emplace_back(late, late);
         return frames;
       }},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    ReferenceRateMatcher matcher;
    std::vector<InternalAudioFrame> out;
    for (size_t k = 0; k < 800; ++k) {
      const InternalAudioFrame mic = Frame(k, 0, 0);
      matcher.NoteMicFrame(mic, mic.timestamp_ns);
      const uint64_t arrival = Frame(k, 500, 0).timestamp_ns + 10 * kMs + (k % 3) * kMs;
      for (const auto& [carried, truly] : scene.pushed(k)) {
        const InternalAudioFrame loopback = Frame(carried, 500, 300);
        out.clear();
        matcher.Push(loopback, loopback.timestamp_ns, arrival, out);
        if (k < scene.check_from || out.empty()) continue;
        // At most a frame behind (the interpolator's look-ahead when the loopback is the
        // faster), give or take the arrival jitter: stale times would be 500 ms off.
        const double off_ms = (static_cast<double>(out[0].timestamp_ns) -
                               static_cast<double>(Frame(truly, 500, 0).timestamp_ns)) /
                              1e6;
        EXPECT_GE(off_ms, -15.0) << k;
        EXPECT_LE(off_ms, 4.0) << k;
      }
    }
  }
}

}  // namespace
}  // namespace loopcap
