// The sink the capture thread gives its cutter: numbers the frame, builds the record of
// the session's form and appends it to the queue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "capture/frame_queue.h"
#include "capture/frames.h"

namespace loopcap {

// Per-source frame numbers, from 0, shared by every connection and never reset.
uint64_t NextFrameSequence(CaptureSource source);

template <typename Frame>
PushOutcome PushFrame(CaptureSource source, FrameQueue<Frame>& queue, const int16_t* samples,
                      size_t count, uint64_t ts, FrameTiming timing) {
  if (count != FrameForm<Frame>::kSamples) return PushOutcome::kRejected;
  timing.sequence = NextFrameSequence(source);
  if (timing.has_qpc) {
    timing.qpc_ns = ts;
  } else {
    timing.monotonic_ns = ts;
  }
  Frame frame;
  frame.source = source;
  frame.timestamp_ns = ts;
  std::copy_n(samples, count, frame.samples.begin());
  if constexpr (requires { frame.timing; }) frame.timing = timing;
  return queue.Push(std::move(frame));
}

}  // namespace loopcap
