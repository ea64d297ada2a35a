#include "aec/delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loopcap {
namespace {

template <typename Samples>
void TrimFront(std::deque<Samples>& history, size_t length) {
  while (history.size() > length) history.pop_front();
}

}  // namespace

double FrameLevelDb(const InternalAudioFrame& frame) {
  // Summed as integers: each (sample / 32768)² is a multiple of 2^-30 below 1, so their sum
  // over a frame is exact in a double as in an integer, and the integer sum vectorises.
  int64_t sum = 0;
  for (const int16_t sample : frame.samples) sum += int32_t{sample} * int32_t{sample};
  const double mean =
      std::ldexp(static_cast<double>(sum), -30) / static_cast<double>(frame.samples.size());
  return 10 * std::log10(std::max(mean, 1e-12));
}

double LevelPairSums::Correlation() const {
  if (n_ < kMinPairsPerCandidate) return 0;
  const double n = static_cast<double>(n_);
  // Sums of squared deviations and of deviation products.
  const double sxx = sxx_ - sx_ * sx_ / n;
  const double syy = syy_ - sy_ * sy_ / n;
  const double sxy = sxy_ - sx_ * sy_ / n;
  if (sxx <= 1e-9 || syy <= 1e-9) return 0;
  return sxy / std::sqrt(sxx * syy);
}

double LevelCorrelation(const std::vector<std::pair<double, double>>& pairs) {
  LevelPairSums sums;
  for (const auto& [x, y] : pairs) sums.Add(x, y);
  return sums.Correlation();
}

void DelayEstimator::AddReference(uint64_t alignment_ns, double level_db) {
  reference_levels_.push_back({alignment_ns, level_db});
  TrimFront(reference_levels_, kLevelHistoryLength);
  newest_reference_ns_ = std::max(newest_reference_ns_, alignment_ns);
  PairSettled(false);
}

void DelayEstimator::AddMic(uint64_t alignment_ns, double level_db) {
  mic_levels_.push_back({alignment_ns, level_db});
  TrimFront(mic_levels_, kEstimatorMicWindow);
  unpaired_.push_back({alignment_ns, level_db});
  PairSettled(false);
  if (++mic_levels_since_estimate_ >= kEstimatorPeriodFrames) {
    mic_levels_since_estimate_ = 0;
    PairSettled(true);
    Estimate();
  }
}

// A microphone level is paired with every candidate's reference level once the reference
// for its own time has come (or, if the loopback lags or is silent, once it has waited
// kPairingWaitNs, or when an estimate is due), and its pairs stay in the running sums
// while it is among the last kEstimatorMicWindow levels. Each level is paired once, so an
// estimate costs a look at 51 sums instead of 51 passes over the window.
void DelayEstimator::PairSettled(bool all) {
  while (!unpaired_.empty()) {
    const LevelSample mic = unpaired_.front();
    const bool settled = newest_reference_ns_ >= mic.alignment_ns + kLevelPairingToleranceNs ||
                         mic_levels_.back().alignment_ns >= mic.alignment_ns + kPairingWaitNs;
    if (!all && !settled) return;
    unpaired_.pop_front();
    PairedMic paired{mic.level_db, {}};
    // Candidates in order take ever earlier reference, so the search walks back from the
    // first one's place.
    auto at = reference_levels_.end();
    for (size_t c = 0; c < kCandidates; ++c) {
      const uint64_t shift = static_cast<uint64_t>(c) * kCandidateStepMs * 1'000'000;
      if (mic.alignment_ns < shift) break;
      const uint64_t u = mic.alignment_ns - shift;
      if (c == 0) {
        at = std::lower_bound(
            reference_levels_.begin(), reference_levels_.end(), u,
            [](const LevelSample& sample, uint64_t time) { return sample.alignment_ns < time; });
      } else {
        while (at != reference_levels_.begin() && std::prev(at)->alignment_ns >= u) --at;
      }
      paired.reference[c] = NearestReference(at, u);
      if (paired.reference[c]) sums_[c].Add(*paired.reference[c], mic.level_db);
    }
    window_.push_back(paired);
    if (window_.size() > kEstimatorMicWindow) {
      const PairedMic& oldest = window_.front();
      for (size_t c = 0; c < kCandidates; ++c) {
        if (oldest.reference[c]) sums_[c].Remove(*oldest.reference[c], oldest.level_db);
      }
      window_.pop_front();
    }
    // Sums that only ever add and remove gather rounding; they start afresh now and then.
    if (++pairings_since_rebuild_ >= kEstimatorMicWindow * 8) {
      pairings_since_rebuild_ = 0;
      for (size_t c = 0; c < kCandidates; ++c) {
        sums_[c] = LevelPairSums{};
        for (const PairedMic& entry : window_) {
          if (entry.reference[c]) sums_[c].Add(*entry.reference[c], entry.level_db);
        }
      }
    }
  }
}

// The reference level nearest u within the pairing tolerance, `at` being the first sample
// at or after u: of that one and the one before it, the nearer, the earlier on a tie.
std::optional<double> DelayEstimator::NearestReference(std::deque<LevelSample>::const_iterator at,
                                                       uint64_t u) const {
  std::optional<double> level;
  uint64_t distance = kLevelPairingToleranceNs + 1;
  if (at != reference_levels_.begin()) {
    const auto before = std::prev(at);
    distance = u - before->alignment_ns;
    level = before->level_db;
  }
  if (at != reference_levels_.end() && at->alignment_ns - u < distance) {
    distance = at->alignment_ns - u;
    level = at->level_db;
  }
  if (distance > kLevelPairingToleranceNs) return std::nullopt;
  return level;
}

void DelayEstimator::Estimate() {
  if (reference_levels_.size() < kMinLevelsPerStream || mic_levels_.size() < kMinLevelsPerStream) {
    confidence_ *= kConfidenceDecayNoData;
    return;
  }
  const auto range = [](const std::deque<LevelSample>& levels) {
    const auto [low, high] = std::minmax_element(
        levels.begin(), levels.end(),
        [](const LevelSample& a, const LevelSample& b) { return a.level_db < b.level_db; });
    return high->level_db - low->level_db;
  };
  if (range(reference_levels_) < kMinLevelRangeDb || range(mic_levels_) < kMinLevelRangeDb) {
    confidence_ *= kConfidenceDecayNoData;
    return;
  }
  double best = -std::numeric_limits<double>::infinity();
  int32_t best_delay = 0;
  for (size_t c = 0; c < kCandidates; ++c) {
    if (sums_[c].count() < kMinPairsPerCandidate) continue;
    const double r = sums_[c].Correlation();
    if (r > best) {
      best = r;
      best_delay = static_cast<int32_t>(c) * kCandidateStepMs;
    }
  }
  if (!std::isfinite(best) || best < kCorrelationToUpdate) {
    confidence_ = std::max(confidence_ * kConfidenceDecayNoMatch, 0.0);
    return;
  }
  const double alpha = best >= kCorrelationForFastSmoothing ? kFastSmoothing : kSlowSmoothing;
  const double previous = estimate_ms_.value_or(static_cast<double>(best_delay));
  estimate_ms_ = previous + alpha * (best_delay - previous);
  confidence_ = best;
}

}  // namespace loopcap
