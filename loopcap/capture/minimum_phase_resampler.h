// Conversion to a lower rate that gives out every output sample as soon as its newest input
// sample has come, for whole factors (48 kHz to 16 kHz) and for the rates servers also run
// at that are not one (44.1 kHz to 16 kHz, 88.2 to 48 kHz). A rate that is not a whole
// factor above the output's is first brought up to the next multiple of it (44.1 to 48 kHz)
// by a short minimum-phase interpolator, whose band only has to keep what the decimator
// keeps and stop what would fold into it; the decimator then does the real low-pass. Both
// hold back only their delay (about 0.2 ms at speech frequencies), which the stamps take in;
// a block filter (libsoxr's) holds back 5 ms on average.
//
// Where a later stage converts the output on to a lower final rate (the echo-cancelled
// session's 48 to 16 kHz), only the band that rate keeps has to come out clean: then a rate
// can also be brought up to the output's (44.1 to 48 kHz) by the same short interpolator,
// the next multiple of the final rate being the output's. Above that band the output carries
// what the interpolator's wide transition lets through, which the later stage stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/minimum_phase_decimator.h"

namespace loopcap {

class MinimumPhaseResampler {
 public:
  using Lanes = MinimumPhaseDecimator::Lanes;
  // The interpolator's largest step count: 160 for 44.1 to 48 kHz, 640 for 22.05 to 32 kHz.
  // Its filter's length grows with it (10,000 taps at 1,024 from 44.1 kHz).
  static constexpr uint32_t kMaxUp = 1024;

  // Whether the conversion is done here. final_rate is the rate whose band must come out
  // clean: out_rate, or a lower rate the output goes on to. Done here when final_rate lies
  // below in_rate, the next whole multiple of final_rate at or above in_rate is out_rate or
  // a whole factor of at most kMaxFactor above it, and the step from in_rate to that
  // multiple is at most kMaxUp to a whole number of input samples.
  static bool Handles(uint32_t in_rate, uint32_t out_rate, uint32_t final_rate);
  static bool Handles(uint32_t in_rate, uint32_t out_rate) {
    return Handles(in_rate, out_rate, out_rate);
  }

  // Only for rates Handles accepts.
  MinimumPhaseResampler(uint32_t in_rate, uint32_t out_rate, uint32_t final_rate,
                        Lanes lanes = Lanes::kBest);
  MinimumPhaseResampler(uint32_t in_rate, uint32_t out_rate, Lanes lanes = Lanes::kBest)
      : MinimumPhaseResampler(in_rate, out_rate, out_rate, lanes) {}

  // Appends the output of count more input samples to out.
  void Process(const float* in, size_t count, std::vector<float>& out);
  // The next input does not follow on from the last: forget the audio before it.
  void Reset();

  // The filters' delay at low frequencies, in input samples.
  double delay_input_samples() const;
  // How far the audio the newest output holds lies before the newest input sample, in input
  // samples: the filters' delay and the time since that output fell due (before the first
  // output, the one before it that would have).
  double lag_input_samples() const;

 private:
  // The interpolator from in_rate to the decimator's input rate (or to out_rate, where the
  // final rate's next multiple is out_rate itself), where they differ: the
  // prototype low-pass at up_ times in_rate, its phases apart; output k lies at prototype
  // sample k * down_.
  struct Interpolator {
    uint32_t up, down;
    size_t taps_per_phase;
    // Phase p's taps reversed (oldest input first): tap j of the prototype is phase j % up's
    // tap j / up, scaled by up so that a constant comes out as itself.
    std::vector<float> phases;
    double delay;  // in input samples
    // The last taps_per_phase - 1 input samples and those taken since, oldest first.
    std::vector<float> line;
    // Where the next output lies, in prototype samples from the next input sample's:
    // 0 to down - 1.
    uint32_t next;
  };

  std::optional<Interpolator> interpolator_;
  std::optional<MinimumPhaseDecimator> decimator_;  // none where the interpolator ends at out_rate
  std::vector<float> middle_;  // the interpolator's output for one call, for the decimator
};

}  // namespace loopcap
