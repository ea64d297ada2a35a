// The hand-off from the capture threads to the session thread, and the slot that keeps
// the first runtime failure of any capture thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "app/running.h"
#include "diag/diagnostic.h"

namespace loopcap {

template <typename Frame>
class FrameQueue {
 public:
  // False when the queue is closed: the frame is dropped and the run is stopped.
  bool Push(Frame frame) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!closed_) {
        frames_.push_back(std::move(frame));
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
    ready_.wait(lock, [this] { return closed_ || !frames_.empty(); });
    if (frames_.empty()) return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Frame> frames_;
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
