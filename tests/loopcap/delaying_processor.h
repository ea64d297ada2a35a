// A stand-in for the echo canceller's output in the lag aligner's tests: `lag` samples late
// and negated, so processed samples tell themselves apart from raw ones, and stale ones
// (input it was given before a raw stretch) show as the wrong value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/frames.h"

namespace loopcap::testing {

class DelayingProcessor {
 public:
  explicit DelayingProcessor(size_t lag) : line_(lag, 0) {}
  std::array<int16_t, kInternalFrameSamples> Process(const InternalAudioFrame& in) {
    std::array<int16_t, kInternalFrameSamples> out{};
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      int16_t delayed = in.samples[i];
      if (!line_.empty()) {
        delayed = line_[at_];
        line_[at_] = in.samples[i];
        at_ = (at_ + 1) % line_.size();
      }
      out[i] = static_cast<int16_t>(-delayed);
    }
    return out;
  }

 private:
  std::vector<int16_t> line_;
  size_t at_ = 0;
};

}  // namespace loopcap::testing
