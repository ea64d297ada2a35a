// Cuts converted audio, which arrives in chunks of any length, into fixed frames and
// stamps each one with the capture time of its first sample. Each chunk says when its own
// first sample was captured; those device times jitter by a millisecond or more, so they go
// through the connection's TimeFilter, and a frame's stamp is the filtered time of its first
// sample: frames of a continuous stream follow each other by the filtered frame period (the
// frame duration as the device clock runs against the monotonic one), and a frame steps
// further only where audio was lost. A frame is never stamped less than one frame duration
// (less kStepSlackNs a record of the filter's correction) after the previous one, a new
// connection's included; where the line has moved back behind the stamps (a connection's first
// device times late, then earlier ones), the stamps step that much short until they are on it
// again. Nor more than that beyond a frame duration, but where the filter restarted for
// lost audio or a connection began: where the line runs ahead faster than that (a restart anchored
// on a device time short of the loss, the settling loop following the rest), the stamps follow at
// that pace, so no gap shows where nothing was lost.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "capture/frames.h"
#include "capture/time_filter.h"

namespace loopcap {

class FrameCutter {
 public:
  // How much shorter (or longer) than a frame duration a step may be: what the filter's
  // corrections and a device clock faster (or slower) than the monotonic one take off (or
  // add to) a period, and how fast the stamps come back to a line that moved behind (or
  // ahead of) them. Inside aud0's millisecond, and faster than the settling loop moves the
  // line back (0.56 ms a record at most, seen on a just-started server), so the stamps are
  // held back only where the line jumped.
  // It is counted per 20 ms record, the unit aud0 judges: frames of 10 ms, two to a record
  // in the echo-cancelled session, each take half of it.
  static constexpr uint64_t kStepSlackNs = 800'000;
  static constexpr uint64_t StepSlackNs(uint64_t frame_duration) {
    return kStepSlackNs * frame_duration / FrameForm<AudioFrame>::kDurationNs;
  }
  // The buffer is compacted once this many samples have been consumed, not every frame.
  static constexpr size_t kCompactAfterSamples = 4096;

  // Sink: void(const int16_t* samples, size_t count, uint64_t timestamp_ns). Drops what is
  // buffered and what the filter knew, for a new connection; the last frame's time is kept.
  void Reset(size_t frame_samples);

  // chunk_ts: the capture time of the chunk's first sample, as the device says.
  template <typename Sink>
  void Add(const int16_t* samples, size_t count, uint64_t chunk_ts, uint64_t frame_duration,
           Sink&& sink);

  // Emits what remains as one zero-padded frame.
  template <typename Sink>
  void Flush(uint64_t frame_duration, Sink&& sink);

  size_t buffered() const { return buffer_.size() - read_offset_; }
  size_t read_offset() const { return read_offset_; }
  // The device time of the first buffered sample.
  std::optional<uint64_t> pending_ts() const { return pending_ts_; }
  // When the sample after everything added so far was captured, as far as the cutter
  // knows: on the filtered line, or one frame after the last frame.
  std::optional<uint64_t> NextSampleTs(uint64_t frame_duration) const {
    if (filter_.anchored()) return filter_.TimeOf(added_);
    if (last_ts_) return *last_ts_ + frame_duration;
    return std::nullopt;
  }

 private:
  // The stamp of the next frame: its first sample's filtered time, never closer than a
  // frame duration (less the slack) to the last frame. Held at a whole frame duration, a
  // stream whose line had moved back 14 ms in its first second (a just-started server's
  // first snapshots late) stayed that late for good, and further behind as its device ran
  // fast: every step a nominal 20 ms, the line's shorter.
  uint64_t Stamp(uint64_t frame_duration) {
    uint64_t ts = filter_.anchored() ? filter_.TimeOf(next_frame_index_) : pending_ts_.value_or(0);
    if (last_ts_) {
      const uint64_t due = *last_ts_ + frame_duration;
      const uint64_t slack = StepSlackNs(frame_duration);
      ts = std::clamp(ts, due - slack,
                      may_step_ ? std::numeric_limits<uint64_t>::max() : due + slack);
    }
    may_step_ = false;
    return ts;
  }

  std::vector<int16_t> buffer_;
  size_t read_offset_ = 0;
  size_t frame_samples_ = 0;
  std::optional<uint64_t> pending_ts_;
  std::optional<uint64_t> last_ts_;
  TimeFilter filter_;
  uint64_t added_ = 0;             // samples added since the connection began
  uint64_t next_frame_index_ = 0;  // of the next frame's first sample
  // The next frame may step ahead by any amount: the first of a connection, or the first
  // after the filter restarted for lost audio.
  bool may_step_ = true;
  std::vector<int16_t> padded_;
};

template <typename Sink>
void FrameCutter::Add(const int16_t* samples, size_t count, uint64_t chunk_ts,
                      uint64_t frame_duration, Sink&& sink) {
  if (count == 0 || frame_samples_ == 0) return;
  if (!filter_.anchored()) {
    filter_.Reset(static_cast<double>(frame_duration) / static_cast<double>(frame_samples_));
  }
  if (buffered() == 0) pending_ts_ = chunk_ts;
  // Samples of this chunk start at this index of the unconsumed buffer.
  const size_t chunk_start = buffered();
  const uint64_t chunk_index = added_;
  buffer_.insert(buffer_.end(), samples, samples + count);
  added_ += count;
  size_t index = 0;  // of the next frame's first sample in the unconsumed buffer
  const auto emit = [&] {
    const uint64_t ts = Stamp(frame_duration);
    sink(buffer_.data() + read_offset_ + index, frame_samples_, ts);
    index += frame_samples_;
    next_frame_index_ += frame_samples_;
    last_ts_ = ts;
  };
  // Frames that began before this chunk lie on the line as it was before its time.
  while (index < chunk_start && buffered() - index >= frame_samples_) emit();
  if (filter_.Update(chunk_index, chunk_ts) > 0) may_step_ = true;
  while (buffered() - index >= frame_samples_) emit();
  read_offset_ += index;
  if (index >= chunk_start && buffered() > 0) {
    pending_ts_ = chunk_ts + (index - chunk_start) * frame_duration / frame_samples_;
  }
  if (read_offset_ >= kCompactAfterSamples) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(read_offset_));
    read_offset_ = 0;
  }
  if (buffered() == 0) pending_ts_.reset();
}

template <typename Sink>
void FrameCutter::Flush(uint64_t frame_duration, Sink&& sink) {
  if (buffered() == 0) return;
  padded_.assign(frame_samples_, 0);
  std::copy(buffer_.begin() + static_cast<ptrdiff_t>(read_offset_), buffer_.end(), padded_.begin());
  const uint64_t ts = Stamp(frame_duration);
  sink(padded_.data(), frame_samples_, ts);
  last_ts_ = ts;
  next_frame_index_ += frame_samples_;
  buffer_.clear();
  read_offset_ = 0;
  pending_ts_.reset();
}

}  // namespace loopcap
