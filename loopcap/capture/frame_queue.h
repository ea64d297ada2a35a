// The hand-off from the capture threads to the session thread, and the slot that keeps
// the first runtime failure of any capture thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "app/running.h"
#include "diag/diagnostic.h"

namespace loopcap {

// Frames live in a ring that grows by doubling and never shrinks, so once it has reached
// the size a run needs, pushing and popping allocate nothing (a deque would allocate a
// block per frame: a frame is larger than its block size).
template <typename Frame>
class FrameQueue {
 public:
  // False when the queue is closed: the frame is dropped and the run is stopped.
  bool Push(Frame frame) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!closed_) {
        if (count_ == ring_.size()) Grow();
        ring_[(head_ + count_) % ring_.size()] = std::move(frame);
        ++count_;
        ready_.notify_one();
        return true;
      }
    }
    g_running.exchange(false);
    return false;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  // Waits until a frame is there or the queue is closed; empty once closed and drained.
  std::optional<Frame> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || count_ != 0; });
    if (count_ == 0) return std::nullopt;
    Frame frame = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return frame;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  static constexpr size_t kInitialCapacity = 64;

  void Grow() {
    std::vector<Frame> bigger(ring_.empty() ? kInitialCapacity : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Frame> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

class FirstErrorSlot {
 public:
  // Keeps error only if no failure was recorded before.
  void RecordIfEmpty(const DiagnosticError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
  }
  std::optional<DiagnosticError> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<DiagnosticError> error_;
};

}  // namespace loopcap
