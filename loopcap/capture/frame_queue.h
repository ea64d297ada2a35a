// The hand-off from the capture threads to the thread that takes their frames on (the
// echo-cancelled session's, or the plain session's writer), and the slot that keeps the
// first runtime failure of any capture thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "diag/diagnostic.h"
#include "ports/running.h"

namespace loopcap {

// kRejected: a frame of the wrong length, which PushFrame never builds.
enum class PushOutcome { kStored, kStoredDroppedOldest, kClosed, kRejected };

// Where a frame can go at once instead of into the queue, while nothing is queued: the
// writer that would take it next.
template <typename Frame>
class FrameShortcut {
 public:
  virtual ~FrameShortcut() = default;
  // Whether it took the frame (written, or lost with the output's end); if not, it is queued.
  virtual bool TakeNow(const Frame& frame) = 0;
};

// Frames live in a ring that grows by doubling and never shrinks, so once it has reached
// the size a run needs, pushing and popping allocate nothing (a deque would allocate a
// block per frame: a frame is larger than its block size).
//
// While the output blocks, frames pile up here. With a cap, the oldest frame makes room for
// the newest once the cap is reached: memory stays bounded, the capture threads never wait
// for the writer, and the host gets the most recent audio when it reads again.
template <typename Frame>
class FrameQueue {
 public:
  explicit FrameQueue(size_t cap = 0) : cap_(cap) {}

  // kClosed: the frame is dropped and the run is stopped.
  PushOutcome Push(Frame frame) {
    PushOutcome outcome = PushOutcome::kStored;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!closed_ && count_ == 0 && shortcut_) {
        // Outside the lock: the shortcut may write, and the taker takes frames under its own
        // lock first. A frame pushed meanwhile by another stream is another stream's; this
        // stream's earlier ones are out of the queue already.
        const std::shared_ptr<FrameShortcut<Frame>> shortcut = shortcut_;
        lock.unlock();
        if (shortcut->TakeNow(frame)) return PushOutcome::kStored;
        lock.lock();
      }
      if (closed_) {
        outcome = PushOutcome::kClosed;
      } else {
        if (cap_ != 0 && count_ == cap_) {
          // Counted against the stream whose audio is lost, not the one that pushed.
          ++unreported_[StreamIndex(ring_[head_].source)];
          head_ = (head_ + 1) % ring_.size();
          --count_;
          ++dropped_;
          outcome = PushOutcome::kStoredDroppedOldest;
        }
        if (count_ == ring_.size()) Grow();
        ring_[(head_ + count_) % ring_.size()] = std::move(frame);
        ++count_;
      }
    }
    if (outcome == PushOutcome::kClosed) {
      g_running.exchange(false);
      return outcome;
    }
    // Woken once the lock is free: woken under it, the thread taking frames would only wait for
    // the lock again, two more system calls and a switch for every frame.
    ready_.notify_one();
    return outcome;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  // Frames pushed while nothing is queued are offered to shortcut first; null: none are.
  void SetShortcut(std::shared_ptr<FrameShortcut<Frame>> shortcut) {
    std::lock_guard<std::mutex> lock(mutex_);
    shortcut_ = std::move(shortcut);
  }

  // Ends a WaitForFrame (the one under way, or else the next) as a frame would.
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    ready_.notify_all();
  }

  // Waits until a frame is there or the queue is closed; empty once closed and drained.
  std::optional<Frame> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || count_ != 0; });
    return TakeHead();
  }

  // A frame if one is queued, without waiting.
  std::optional<Frame> TryPop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return TakeHead();
  }

  // Waits until a frame is there, the queue is closed or Wake is called, and leaves the frame
  // queued.
  void WaitForFrame() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || count_ != 0 || woken_; });
    woken_ = false;
  }

  // Nothing is pushed once this holds: closed and then empty, the queue is done.
  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  // A frame of `source` that will never be written (the output gave up at the stop): it is
  // reported with the frames the cap dropped.
  void CountLost(CaptureSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++unreported_[StreamIndex(source)];
    ++dropped_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  uint64_t dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

  // Frames dropped per stream since the last report.
  using Drops = PerStream<uint64_t>;
  bool HasDropsToReport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreported_ != Drops{};
  }
  // The drops not yet reported, and they count as reported: when there are any and the last
  // report is spacing_ns old (or there was none), or whenever `force`. Empty otherwise.
  std::optional<Drops> TakeDropsToReport(uint64_t now_ns, uint64_t spacing_ns, bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unreported_ == Drops{}) return std::nullopt;
    if (!force && last_report_ns_ != 0 && now_ns - last_report_ns_ < spacing_ns) {
      return std::nullopt;
    }
    last_report_ns_ = now_ns;
    const Drops drops = unreported_;
    unreported_ = Drops{};
    return drops;
  }

 private:
  static constexpr size_t kInitialCapacity = 64;

  // The oldest frame, if any (lock held).
  std::optional<Frame> TakeHead() {
    if (count_ == 0) return std::nullopt;
    Frame frame = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return frame;
  }

  void Grow() {
    size_t size = ring_.empty() ? kInitialCapacity : ring_.size() * 2;
    if (cap_ != 0 && size > cap_) size = cap_;
    std::vector<Frame> bigger(size);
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
  bool woken_ = false;
  std::shared_ptr<FrameShortcut<Frame>> shortcut_;
  const size_t cap_;
  uint64_t dropped_ = 0;
  Drops unreported_{};
  uint64_t last_report_ns_ = 0;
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
