// Cuts converted audio, which arrives in chunks of any length, into fixed frames and
// stamps each one with the capture time of its first sample. Each chunk says when its own
// first sample was captured, so every frame has a device time; those times jitter by a
// millisecond or two (the sound server's latency estimates wander). Frames follow each
// other by exactly one frame duration while the device time agrees with that count on
// average; when the average runs ahead by more than the tolerance (a device clock slower
// than the monotonic clock), one frame takes the difference as a small gap, so timestamps
// follow the device clock instead of drifting on the sample count. A device time more than
// 15 ms ahead (audio was lost) is taken at once. No frame is ever stamped less than one frame
// duration after the previous one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace loopcap {

class FrameCutter {
 public:
  // How far the averaged device time may run ahead of the count before frames follow it.
  static constexpr int64_t kReanchorToleranceNs = 2'000'000;
  // A device time this far ahead is a real gap, never jitter (packet times under Wine and
  // resamplers that release output in blocks wander by 5-6 ms).
  static constexpr uint64_t kGapNs = 15'000'000;
  // Frames the average of device time less counted time spans, roughly.
  static constexpr int64_t kDriftAverageFrames = 50;
  // The buffer is compacted once this many samples have been consumed, not every frame.
  static constexpr size_t kCompactAfterSamples = 4096;

  // Sink: void(const int16_t* samples, size_t count, uint64_t timestamp_ns). Drops what is
  // buffered, for a new connection; the last frame's time is kept.
  void Reset(size_t frame_samples);

  // chunk_ts: the capture time of the chunk's first sample.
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
  // knows: after what it buffers, or one frame after the last frame.
  std::optional<uint64_t> NextSampleTs(uint64_t frame_duration) const {
    if (buffered() != 0) return *pending_ts_ + buffered() * frame_duration / frame_samples_;
    if (last_ts_) return *last_ts_ + frame_duration;
    return std::nullopt;
  }

 private:
  // The stamp of a frame whose first sample was captured at device_ts.
  uint64_t Stamp(uint64_t device_ts, uint64_t frame_duration) {
    if (!last_ts_) {
      drift_ns_ = 0;
      return device_ts;
    }
    const uint64_t counted = *last_ts_ + frame_duration;
    if (device_ts > counted + kGapNs) {
      drift_ns_ = 0;
      return device_ts;
    }
    // Two's complement: the difference reads as negative when the device time is behind.
    const auto offset = static_cast<int64_t>(device_ts - counted);
    drift_ns_ += (offset - drift_ns_) / kDriftAverageFrames;
    if (drift_ns_ <= kReanchorToleranceNs) return counted;
    const uint64_t ts = counted + static_cast<uint64_t>(drift_ns_);
    drift_ns_ = 0;
    return ts;
  }

  std::vector<int16_t> buffer_;
  size_t read_offset_ = 0;
  size_t frame_samples_ = 0;
  std::optional<uint64_t> pending_ts_;
  std::optional<uint64_t> last_ts_;
  int64_t drift_ns_ = 0;  // running average of device time less counted time
  std::vector<int16_t> padded_;
};

template <typename Sink>
void FrameCutter::Add(const int16_t* samples, size_t count, uint64_t chunk_ts,
                      uint64_t frame_duration, Sink&& sink) {
  if (count == 0 || frame_samples_ == 0) return;
  if (buffered() == 0) pending_ts_ = chunk_ts;
  // Samples of this chunk start at this index of the unconsumed buffer.
  const size_t chunk_start = buffered();
  buffer_.insert(buffer_.end(), samples, samples + count);
  const auto device_ts_at = [&](size_t index_in_buffer) {
    // index_in_buffer >= chunk_start: the sample came with this chunk.
    const uint64_t offset = (index_in_buffer - chunk_start) * frame_duration / frame_samples_;
    return chunk_ts + offset;
  };
  size_t index = 0;  // of the next frame's first sample in the unconsumed buffer
  while (buffered() - index >= frame_samples_) {
    const uint64_t device_ts = index < chunk_start ? *pending_ts_ : device_ts_at(index);
    const uint64_t ts = Stamp(device_ts, frame_duration);
    sink(buffer_.data() + read_offset_ + index, frame_samples_, ts);
    index += frame_samples_;
    last_ts_ = ts;
  }
  read_offset_ += index;
  if (index >= chunk_start && buffered() > 0) pending_ts_ = device_ts_at(index);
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
  const uint64_t ts = Stamp(pending_ts_.value_or(0), frame_duration);
  sink(padded_.data(), frame_samples_, ts);
  last_ts_ = ts;
  buffer_.clear();
  read_offset_ = 0;
  pending_ts_.reset();
}

}  // namespace loopcap
