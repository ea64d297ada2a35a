// Cuts converted audio, which arrives in chunks of any length, into fixed frames and
// stamps each one. A frame that starts a chunk found the cutter empty takes the chunk's
// time; every other frame follows the previous one by one frame duration; no frame is ever
// stamped earlier than that, so timestamps never step back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace loopcap {

class FrameCutter {
 public:
  // The buffer is compacted once this many samples have been consumed, not every frame.
  static constexpr size_t kCompactAfterSamples = 4096;

  // Sink: void(const int16_t* samples, size_t count, uint64_t timestamp_ns).
  void Reset(size_t frame_samples);

  template <typename Sink>
  void Add(const int16_t* samples, size_t count, uint64_t chunk_ts, uint64_t frame_duration,
           Sink&& sink);

  // Emits what remains as one zero-padded frame.
  template <typename Sink>
  void Flush(uint64_t frame_duration, Sink&& sink);

  size_t buffered() const { return buffer_.size() - read_offset_; }
  size_t read_offset() const { return read_offset_; }
  std::optional<uint64_t> pending_ts() const { return pending_ts_; }

 private:
  uint64_t NextTimestamp(uint64_t frame_duration) const {
    uint64_t ts = pending_ts_.value_or(0);
    if (last_ts_ && *last_ts_ + frame_duration > ts) ts = *last_ts_ + frame_duration;
    return ts;
  }

  std::vector<int16_t> buffer_;
  size_t read_offset_ = 0;
  size_t frame_samples_ = 0;
  std::optional<uint64_t> pending_ts_;
  std::optional<uint64_t> last_ts_;
  std::vector<int16_t> padded_;
};

template <typename Sink>
void FrameCutter::Add(const int16_t* samples, size_t count, uint64_t chunk_ts,
                      uint64_t frame_duration, Sink&& sink) {
  if (count == 0 || frame_samples_ == 0) return;
  if (buffered() == 0) pending_ts_ = chunk_ts;
  buffer_.insert(buffer_.end(), samples, samples + count);
  while (buffered() >= frame_samples_) {
    const uint64_t ts = NextTimestamp(frame_duration);
    sink(buffer_.data() + read_offset_, frame_samples_, ts);
    read_offset_ += frame_samples_;
    last_ts_ = ts;
  }
  if (read_offset_ >= kCompactAfterSamples) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(read_offset_));
    read_offset_ = 0;
  }
  if (buffered() == 0) {
    pending_ts_.reset();
  } else if (last_ts_) {
    pending_ts_ = std::max(pending_ts_.value_or(0), *last_ts_ + frame_duration);
  }
}

template <typename Sink>
void FrameCutter::Flush(uint64_t frame_duration, Sink&& sink) {
  if (buffered() == 0) return;
  padded_.assign(frame_samples_, 0);
  std::copy(buffer_.begin() + static_cast<ptrdiff_t>(read_offset_), buffer_.end(), padded_.begin());
  const uint64_t ts = NextTimestamp(frame_duration);
  sink(padded_.data(), frame_samples_, ts);
  last_ts_ = ts;
  buffer_.clear();
  read_offset_ = 0;
  pending_ts_.reset();
}

}  // namespace loopcap
