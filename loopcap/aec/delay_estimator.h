// The delay between the loopback copy of what plays and its echo in the microphone, found
// by correlating the loudness envelopes of the two streams (one level per 10 ms frame) over
// the last few seconds. It needs no sample-exact alignment, so it works across two devices,
// and it follows a delay that slides as their clocks drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "capture/frames.h"

namespace loopcap {

inline constexpr size_t kLevelHistoryLength = 500;
inline constexpr int32_t kEstimatorPeriodFrames = 5;
inline constexpr size_t kEstimatorMicWindow = 250;
inline constexpr size_t kMinLevelsPerStream = 40;
inline constexpr double kMinLevelRangeDb = 6.0;
inline constexpr int32_t kCandidateStepMs = 10;
inline constexpr int32_t kMaxDelayMs = 500;
inline constexpr uint64_t kLevelPairingToleranceNs = 12'000'000;
inline constexpr size_t kMinPairsPerCandidate = 40;
inline constexpr double kCorrelationToUpdate = 0.35;
inline constexpr double kCorrelationForFastSmoothing = 0.65;
inline constexpr double kFastSmoothing = 0.35;
inline constexpr double kSlowSmoothing = 0.2;
inline constexpr double kConfidenceDecayNoData = 0.95;
inline constexpr double kConfidenceDecayNoMatch = 0.9;
inline constexpr size_t kCandidates = kMaxDelayMs / kCandidateStepMs + 1;
// A microphone level waits at most this long (in its stream's time) for the reference of
// its own time before it is paired with what there is.
inline constexpr uint64_t kPairingWaitNs = 100'000'000;

struct LevelSample {
  uint64_t alignment_ns;
  double level_db;
};

// 10·log10 of the mean square of the frame (full scale 1), at least -120 dB.
double FrameLevelDb(const InternalAudioFrame& frame);

// Running sums of (reference level, microphone level) pairs for their Pearson correlation,
// taken relative to the first pair: a flat column then sums to exactly zero, and the sums
// stay small enough for the one-pass formulas to be exact to about 1e-12.
class LevelPairSums {
 public:
  void Add(double x, double y) {
    if (n_ == 0) {
      x0_ = x;
      y0_ = y;
    }
    x -= x0_;
    y -= y0_;
    ++n_;
    sx_ += x;
    sy_ += y;
    sxx_ += x * x;
    syy_ += y * y;
    sxy_ += x * y;
  }
  // Takes back a pair added before.
  void Remove(double x, double y) {
    x -= x0_;
    y -= y0_;
    --n_;
    sx_ -= x;
    sy_ -= y;
    sxx_ -= x * x;
    syy_ -= y * y;
    sxy_ -= x * y;
  }
  size_t count() const { return n_; }
  // 0 under 40 pairs or for a flat column.
  double Correlation() const;

 private:
  size_t n_ = 0;
  double x0_ = 0, y0_ = 0;
  double sx_ = 0, sy_ = 0, sxx_ = 0, syy_ = 0, sxy_ = 0;
};

// Pearson correlation of (reference level, microphone level) pairs; 0 under 40 pairs or for
// a flat column.
double LevelCorrelation(const std::vector<std::pair<double, double>>& pairs);

class DelayEstimator {
 public:
  void AddReference(uint64_t alignment_ns, double level_db);
  // Every fifth microphone level runs the estimate.
  void AddMic(uint64_t alignment_ns, double level_db);

  // Smoothed, in milliseconds; none before the envelopes first matched.
  std::optional<double> estimate_ms() const { return estimate_ms_; }
  // The correlation of the last match, decaying while nothing matches.
  double confidence() const { return confidence_; }

 private:
  struct PairedMic {
    double level_db;
    std::array<std::optional<double>, kCandidates> reference;  // by candidate delay
  };
  void PairSettled(bool all);
  std::optional<double> NearestReference(std::deque<LevelSample>::const_iterator at,
                                         uint64_t u) const;
  void Estimate();

  std::deque<LevelSample> reference_levels_;
  uint64_t newest_reference_ns_ = 0;
  std::deque<LevelSample> mic_levels_;  // the last kEstimatorMicWindow
  std::deque<LevelSample> unpaired_;
  std::deque<PairedMic> window_;
  std::array<LevelPairSums, kCandidates> sums_;
  size_t pairings_since_rebuild_ = 0;
  int32_t mic_levels_since_estimate_ = 0;
  std::optional<double> estimate_ms_;
  double confidence_ = 0;
};

}  // namespace loopcap
