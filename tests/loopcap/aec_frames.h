// The frames the echo canceller's tests feed it.
#pragma once

#include <cmath>
#include <cstdint>

#include "capture/frames.h"

namespace loopcap::testing {

// A 10 ms frame stamped at ts_ms whose samples all equal id (so outputs can be traced) or,
// with level (a fraction of full scale), a tone of that amplitude after a first sample
// equal to id.
inline InternalAudioFrame AecFrame(CaptureSource source, uint64_t ts_ms, int16_t id,
                                   double level = 0) {
  constexpr uint64_t kMs = 1'000'000;
  InternalAudioFrame frame;
  frame.source = source;
  frame.timestamp_ns = ts_ms * kMs;
  frame.timing.has_qpc = true;
  frame.timing.qpc_ns = ts_ms * kMs;
  for (size_t i = 0; i < frame.samples.size(); ++i) {
    frame.samples[i] =
        level > 0 ? static_cast<int16_t>(level * 32767 * std::sin(0.1 * static_cast<double>(i)))
                  : id;
  }
  frame.samples[0] = id;
  return frame;
}

}  // namespace loopcap::testing
