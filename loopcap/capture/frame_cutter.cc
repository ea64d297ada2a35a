#include "capture/frame_cutter.h"

namespace loopcap {

void FrameCutter::Reset(size_t frame_samples) {
  buffer_.clear();
  read_offset_ = 0;
  frame_samples_ = frame_samples;
  pending_ts_.reset();
  filter_ = TimeFilter{};
  added_ = 0;
  next_frame_index_ = 0;
  may_step_ = true;
  // last_ts_ stays: the frames of a new connection still follow those of the last one by
  // at least one frame duration.
  // Room for a packet's worth beyond the compaction point, so the steady path never
  // reallocates.
  buffer_.reserve(kCompactAfterSamples + 4 * frame_samples + 8192);
}

}  // namespace loopcap
