#include "aec/delay_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace loopcap {
namespace {

constexpr uint64_t kMs = 1'000'000;

// Loud or quiet 10 ms frames at random, in dB: no delay but the true one lines them up.
std::vector<double> RandomEnvelope(size_t frames) {
  std::mt19937 rng(7);
  std::vector<double> levels(frames);
  for (auto& level : levels) level = rng() % 2 ? -6.0 : -34.0;
  return levels;
}

TEST(DelayEstimator, LevelCorrelationNeedsFortyPairsAndSpread) {
  std::vector<std::pair<double, double>> pairs;
  for (int i = 0; i < 39; ++i) pairs.emplace_back(i, 2.0 * i + 1);
  EXPECT_EQ(LevelCorrelation(pairs), 0.0);
  pairs.emplace_back(39, 79);
  EXPECT_NEAR(LevelCorrelation(pairs), 1.0, 1e-12);
  for (auto& pair : pairs) pair.second = 5;  // flat column
  EXPECT_EQ(LevelCorrelation(pairs), 0.0);
  InternalAudioFrame silent;
  EXPECT_DOUBLE_EQ(FrameLevelDb(silent), -120.0);
}

TEST(DelayEstimator, FindsTheDelayOfAnEnvelope) {
  const std::vector<double> envelope = RandomEnvelope(400);
  for (const int true_delay : {0, 90, 240, 500}) {
    SCOPED_TRACE(true_delay);
    DelayEstimator estimator;
    for (int i = 0; i < 400; ++i) {
      const auto t = static_cast<uint64_t>(10'000 + 10 * i) * kMs;
      estimator.AddReference(t, envelope[static_cast<size_t>(i)]);
      const int source = i - true_delay / 10;
      estimator.AddMic(t, source >= 0 ? envelope[static_cast<size_t>(source)] - 10 : -40.0);
    }
    ASSERT_TRUE(estimator.estimate_ms().has_value());
    EXPECT_NEAR(*estimator.estimate_ms(), true_delay, 1.0);
    EXPECT_GT(estimator.confidence(), 0.9);
  }
  {
    SCOPED_TRACE("a flat reference never gives an estimate");
    DelayEstimator estimator;
    for (int i = 0; i < 100; ++i) {
      const auto t = static_cast<uint64_t>(10'000 + 10 * i) * kMs;
      estimator.AddReference(t, -10);
      estimator.AddMic(t, i % 2 ? -10.0 : -40.0);
    }
    EXPECT_FALSE(estimator.estimate_ms().has_value());
    EXPECT_EQ(estimator.confidence(), 0.0);
  }
}

// Two devices on two crystals, stamped on sample counts: the echo's delay slides by the
// difference of their rates. 2000 ppm for 3 minutes slides as far as 100 ppm in an hour
// (360 ms); the estimate stays within 10 ms of the true delay every 30 s, either way.
TEST(DelayEstimator, FollowsADelaySlidingAsTheClocksDrift) {
  constexpr size_t kFrames = 3 * 60 * 100;
  const std::vector<double> envelope = RandomEnvelope(kFrames);
  for (const double ppm : {2000.0, -2000.0}) {
    SCOPED_TRACE(ppm);
    const double start_ms = ppm > 0 ? 60 : 440;
    DelayEstimator estimator;
    for (size_t i = 0; i < kFrames; ++i) {
      const uint64_t t = (10'000 + 10 * i) * kMs;
      estimator.AddReference(t, envelope[i]);
      const double delay_ms = start_ms + static_cast<double>(i) * 10 * ppm * 1e-6;
      const auto source = static_cast<int64_t>(std::lround(static_cast<double>(i) - delay_ms / 10));
      estimator.AddMic(t, source >= 0 ? envelope[static_cast<size_t>(source)] - 10 : -40.0);
      if ((i + 1) % 3000 == 0) {
        SCOPED_TRACE("second " + std::to_string((i + 1) / 100));
        ASSERT_TRUE(estimator.estimate_ms().has_value());
        EXPECT_NEAR(*estimator.estimate_ms(), delay_ms, 10.0);
      }
    }
  }
}

}  // namespace
}  // namespace loopcap
