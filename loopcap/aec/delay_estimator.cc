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
}

void DelayEstimator::AddMic(uint64_t alignment_ns, double level_db) {
  mic_levels_.push_back({alignment_ns, level_db});
  TrimFront(mic_levels_, kLevelHistoryLength);
  if (++mic_levels_since_estimate_ >= kEstimatorPeriodFrames) {
    mic_levels_since_estimate_ = 0;
    Estimate();
  }
}

void DelayEstimator::Estimate() {
  if (reference_levels_.size() < kMinLevelsPerStream || mic_levels_.size() < kMinLevelsPerStream) {
    confidence_ *= kConfidenceDecayNoData;
    return;
  }
  const size_t mic_start =
      mic_levels_.size() > kEstimatorMicWindow ? mic_levels_.size() - kEstimatorMicWindow : 0;
  const auto range = [](auto begin, auto end) {
    const auto [low, high] = std::minmax_element(
        begin, end,
        [](const LevelSample& a, const LevelSample& b) { return a.level_db < b.level_db; });
    return high->level_db - low->level_db;
  };
  if (range(reference_levels_.begin(), reference_levels_.end()) < kMinLevelRangeDb ||
      range(mic_levels_.begin() + static_cast<ptrdiff_t>(mic_start), mic_levels_.end()) <
          kMinLevelRangeDb) {
    confidence_ *= kConfidenceDecayNoData;
    return;
  }

  // Contiguous copies, times apart from levels: the candidate loop below walks the reference
  // times 51 times.
  reference_times_.clear();
  reference_level_values_.clear();
  for (const LevelSample& sample : reference_levels_) {
    reference_times_.push_back(sample.alignment_ns);
    reference_level_values_.push_back(sample.level_db);
  }
  mic_window_.assign(mic_levels_.begin() + static_cast<ptrdiff_t>(mic_start), mic_levels_.end());
  const std::vector<uint64_t>& times = reference_times_;
  const size_t count = times.size();

  double best = -std::numeric_limits<double>::infinity();
  int32_t best_delay = 0;
  for (int32_t candidate = 0; candidate <= kMaxDelayMs; candidate += kCandidateStepMs) {
    const uint64_t shift = static_cast<uint64_t>(candidate) * 1'000'000;
    LevelPairSums pairs;
    // Microphone times only grow, so the first reference sample at or after u is found by
    // a binary search for the first level and by walking forward for the others.
    size_t at = 0;
    std::optional<uint64_t> previous_u;
    for (const LevelSample& mic : mic_window_) {
      if (mic.alignment_ns < shift) continue;
      const uint64_t u = mic.alignment_ns - shift;
      if (!previous_u || u < *previous_u) {  // also when a time went back
        at = static_cast<size_t>(std::lower_bound(times.begin(), times.end(), u) - times.begin());
      }
      previous_u = u;
      while (at < count && times[at] < u) ++at;
      // Of the sample at or after u and its two neighbours the nearest, the earliest on a
      // tie: the one after can never be nearer than the one at or after u, and the one
      // before, strictly earlier than u, wins a tie.
      size_t nearest;
      uint64_t distance;
      if (at == count || (at > 0 && u - times[at - 1] <= times[at] - u)) {
        nearest = at - 1;
        distance = u - times[at - 1];
      } else {
        nearest = at;
        distance = times[at] - u;
      }
      if (distance <= kLevelPairingToleranceNs) {
        pairs.Add(reference_level_values_[nearest], mic.level_db);
      }
    }
    if (pairs.count() < kMinPairsPerCandidate) continue;
    const double r = pairs.Correlation();
    if (r > best) {
      best = r;
      best_delay = candidate;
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
