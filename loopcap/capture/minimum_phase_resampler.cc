#include "capture/minimum_phase_resampler.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

#include "capture/filter_math.h"

namespace loopcap {
namespace {

// The multiple of final_rate the interpolator brings in_rate up to: the next at or above it.
uint64_t MiddleRate(uint32_t in_rate, uint32_t final_rate) {
  return (uint64_t{in_rate} + final_rate - 1) / final_rate * final_rate;
}

// The prototype runs at up * in_rate. It keeps the final rate's pass band and stops from
// middle - final_rate / 2 on: an image of the input above that lands, at the middle rate, in
// the band the final rate keeps; images below it land above that band, where the decimator
// (or the later stage) stops them. So its transition is wide and its phases short (11 taps
// for 44.1 to 48 kHz).
const std::vector<double>& PrototypeFor(uint32_t in_rate, uint32_t final_rate, uint32_t up) {
  static std::mutex mutex;
  static std::map<std::tuple<uint32_t, uint32_t>, std::vector<double>> designed;
  const std::lock_guard lock(mutex);
  auto it = designed.find({in_rate, final_rate});
  if (it == designed.end()) {
    const double rate = static_cast<double>(up) * in_rate;
    const double pass = 0.5 * kPassFraction * final_rate / rate;
    const double stop = (MiddleRate(in_rate, final_rate) - 0.5 * final_rate) / rate;
    it = designed
             .emplace(std::tuple{in_rate, final_rate},
                      MinimumPhase(KaiserLowPass(pass, stop, kStopBandDb)))
             .first;
  }
  return it->second;  // a map's elements stay where they are
}

}  // namespace

bool MinimumPhaseResampler::Handles(uint32_t in_rate, uint32_t out_rate, uint32_t final_rate) {
  if (final_rate == 0 || final_rate > out_rate || in_rate <= final_rate || in_rate == out_rate) {
    return false;
  }
  const uint64_t middle = MiddleRate(in_rate, final_rate);
  if (middle > UINT32_MAX || middle % out_rate != 0 ||
      middle / out_rate > MinimumPhaseDecimator::kMaxFactor) {
    return false;
  }
  return middle / std::gcd(middle, uint64_t{in_rate}) <= kMaxUp;
}

MinimumPhaseResampler::MinimumPhaseResampler(uint32_t in_rate, uint32_t out_rate,
                                             uint32_t final_rate, Lanes lanes) {
  const auto middle = static_cast<uint32_t>(MiddleRate(in_rate, final_rate));
  if (middle != out_rate) decimator_.emplace(middle / out_rate, lanes);
  if (middle != in_rate) {
    const uint32_t common = std::gcd(middle, in_rate);
    Interpolator& stage = interpolator_.emplace();
    stage.up = middle / common;
    stage.down = in_rate / common;
    const std::vector<double>& prototype = PrototypeFor(in_rate, final_rate, stage.up);
    stage.taps_per_phase = (prototype.size() + stage.up - 1) / stage.up;
    stage.phases.assign(stage.taps_per_phase * stage.up, 0.0f);
    for (size_t j = 0; j < prototype.size(); ++j) {
      const size_t phase = j % stage.up, tap = j / stage.up;
      stage.phases[phase * stage.taps_per_phase + stage.taps_per_phase - 1 - tap] =
          static_cast<float>(prototype[j] * stage.up);
    }
    stage.delay = CentreOfMass(prototype) / stage.up;
  }
  Reset();
}

void MinimumPhaseResampler::Reset() {
  if (interpolator_) {
    interpolator_->line.assign(interpolator_->taps_per_phase - 1, 0.0f);
    interpolator_->next = 0;  // the first output at the first input sample
  }
  if (decimator_) decimator_->Reset();
}

void MinimumPhaseResampler::Process(const float* in, size_t count, std::vector<float>& out) {
  if (!interpolator_) {
    decimator_->Process(in, count, out);
    return;
  }
  Interpolator& stage = *interpolator_;
  const size_t history = stage.taps_per_phase - 1;
  stage.line.insert(stage.line.end(), in, in + count);
  // Straight into out where the interpolator ends at the output rate.
  std::vector<float>& made = decimator_ ? middle_ : out;
  if (decimator_) middle_.clear();
  // Output at prototype sample `at` (from the first new input sample's) holds the input up
  // to sample at / up, through the phase at % up; its window ends there.
  const uint64_t end = uint64_t{count} * stage.up;
  uint64_t at = stage.next;
  for (; at < end; at += stage.down) {
    const float* taps = stage.phases.data() + (at % stage.up) * stage.taps_per_phase;
    const float* x = stage.line.data() + at / stage.up;  // history - (taps_per_phase - 1)
    float sum = 0;
    for (size_t j = 0; j < stage.taps_per_phase; ++j) sum += taps[j] * x[j];
    made.push_back(sum);
  }
  stage.next = static_cast<uint32_t>(at - end);
  stage.line.erase(stage.line.begin(), stage.line.end() - static_cast<ptrdiff_t>(history));
  if (decimator_) decimator_->Process(middle_.data(), middle_.size(), out);
}

double MinimumPhaseResampler::delay_input_samples() const {
  const double decimator_delay = decimator_ ? decimator_->delay_input_samples() : 0;
  if (!interpolator_) return decimator_delay;
  const double step = static_cast<double>(interpolator_->down) / interpolator_->up;
  return interpolator_->delay + decimator_delay * step;
}

double MinimumPhaseResampler::lag_input_samples() const {
  const double decimator_lag =
      decimator_ ? decimator_->samples_since_output() + decimator_->delay_input_samples() : 0;
  if (!interpolator_) return decimator_lag;
  const Interpolator& stage = *interpolator_;
  // The interpolator's newest output lay `down` prototype samples before its next, which is
  // `next` after the next input sample, one input sample after the newest.
  const double step = static_cast<double>(stage.down) / stage.up;
  const double newest = step - static_cast<double>(stage.next) / stage.up - 1;
  return newest + stage.delay + decimator_lag * step;
}

}  // namespace loopcap
