// Lines the microphone's processed audio up with its stamps.
//
// WebRTC's module hands each frame's audio back a fixed number of samples late (718 at
// 48 kHz), so a processed frame stamped with its input's time held audio from 15 ms before
// it, and where frames switched between processed and raw, 15 ms of the voice were lost or
// heard twice. Every microphone frame of the echo-cancelled session therefore leaves stamped
// `lag` samples earlier than it came, processed or not: a raw frame is read from a delay line
// of the same length, so processed and raw frames follow one another without a sample
// repeated or skipped. Where a processed frame follows raw ones (or starts the stream), the
// module's output still holds audio it was given before them, so those samples come from the
// delay line too. A frame that would reach back before its stretch of audio (the stream's
// start, or a gap in the stamps) is withheld: the first FramesWithheldAtStart(lag) of every
// stretch, so no audio is placed where it was not captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frames.h"

namespace loopcap {

inline constexpr size_t FramesWithheldAtStart(size_t lag_samples) {
  return (lag_samples + kInternalFrameSamples - 1) / kInternalFrameSamples;
}

class LagAligner {
 public:
  explicit LagAligner(size_t lag_samples);

  // `processed`: the module's output for `in` (kInternalFrameSamples samples), or null when
  // `in` leaves unprocessed. Fills `out` and returns true, or returns false when the frame
  // is withheld.
  bool Align(const InternalAudioFrame& in, const int16_t* processed, InternalAudioFrame& out);

  // Frames withheld at the start of a stretch after a gap (not the stream's first): audio
  // that was captured and not delivered, 10 ms each.
  uint64_t TakeWithheldAfterGaps();

 private:
  bool StartsStretch(const InternalAudioFrame& in) const;

  const size_t lag_;
  const uint64_t lag_ns_;
  std::vector<int16_t> line_;  // the last `lag_` input samples, oldest first
  bool started_ = false;
  uint64_t next_ns_ = 0;  // where the next frame follows on; 0 when the frames have no times
  bool first_stretch_ = true;
  uint64_t stretch_samples_ = 0;            // input samples of this stretch before `in`
  std::optional<uint64_t> processed_from_;  // where the module's current run of input began
  uint64_t withheld_after_gaps_ = 0;
};

}  // namespace loopcap
