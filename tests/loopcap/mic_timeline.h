// The echo-cancelled microphone's output laid on its input's sample grid by the frames'
// stamps, so processed audio is compared with the input of the same time however the frames
// were cut: the coordinator's output frames start a fixed lag before the input frames'.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/frames.h"

namespace loopcap::testing {

struct MicTimeline {
  uint64_t origin_ns;  // the stamp of input sample 0
  std::vector<int16_t> samples;
  std::vector<bool> covered;
  size_t overlaps = 0;  // samples written twice
  size_t outside = 0;   // samples stamped outside the grid

  MicTimeline(uint64_t origin, size_t length)
      : origin_ns(origin), samples(length, 0), covered(length, false) {}

  void Add(const InternalAudioFrame& frame) {
    const double offset =
        (static_cast<double>(frame.timestamp_ns) - static_cast<double>(origin_ns)) *
        kInternalSampleRate / 1e9;
    const int64_t first = std::llround(offset);
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      const int64_t at = first + static_cast<int64_t>(i);
      if (at < 0 || at >= static_cast<int64_t>(samples.size())) {
        ++outside;
        continue;
      }
      const size_t index = static_cast<size_t>(at);
      if (covered[index]) ++overlaps;
      covered[index] = true;
      samples[index] = frame.samples[i];
    }
  }

  bool Covers(size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i) {
      if (!covered[i]) return false;
    }
    return true;
  }
  // Samples never written between the first and the last written one.
  size_t Holes() const {
    size_t holes = 0;
    const size_t end = EndCovered();
    for (size_t i = FirstCovered(); i < end; ++i) holes += covered[i] ? 0 : 1;
    return holes;
  }
  // The first written sample's index (the grid's length when none is).
  size_t FirstCovered() const {
    size_t first = 0;
    while (first < covered.size() && !covered[first]) ++first;
    return first;
  }
  // One past the last written sample's index (0 when none is).
  size_t EndCovered() const {
    size_t end = covered.size();
    while (end > 0 && !covered[end - 1]) --end;
    return end;
  }
};

}  // namespace loopcap::testing
