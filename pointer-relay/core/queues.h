// The two channels from the worker threads to the main loop.
//
// ControlQueue: unbounded, any number of producers, one consumer, never waits. It carries
// the hook thread's Ready/Error and the heartbeats.
//
// EventQueue: bounded, one producer (the hook procedure), one consumer (the main loop).
// The hook procedure runs inside the system's input path, so a put must never allocate and
// never wait for the main loop, even while that loop is blocked writing a line: the
// storage is a ring reserved up front, indices are atomics, and the only lock is the
// short one that wakes a sleeping consumer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol.h"

namespace pointer_relay {

// A duration as seconds and nanoseconds, like the uptime the heartbeat measures.
struct Uptime {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};

// Whole milliseconds of an uptime, or the largest 64-bit value if they do not fit.
uint64_t UptimeMs(const Uptime& uptime);

struct ControlReady {};
struct ControlHeartbeat {
  uint64_t seq = 0;
  uint64_t dropped_events = 0;
  Uptime uptime;
};
struct ControlError {
  std::string_view code;
  std::string message;
};
using ControlMessage = std::variant<ControlReady, ControlHeartbeat, ControlError>;

using DroppedEventCounter = std::atomic<uint64_t>;

enum class TakeStatus { kMessage, kEmpty, kDisconnected };

class ControlQueue {
 public:
  class Producer;
  class Consumer;
  static std::pair<Producer, Consumer> Create();

  class Producer {
   public:
    Producer(const Producer& other);
    Producer& operator=(const Producer&) = delete;
    Producer(Producer&& other) noexcept;
    Producer& operator=(Producer&&) = delete;
    ~Producer();
    // False when the consumer is gone; the message is discarded.
    bool Put(ControlMessage message);
    void Release();

   private:
    friend class ControlQueue;
    explicit Producer(std::shared_ptr<ControlQueue> queue);
    std::shared_ptr<ControlQueue> queue_;
  };

  class Consumer {
   public:
    Consumer(Consumer&&) noexcept = default;
    Consumer& operator=(Consumer&&) noexcept = default;
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
    ~Consumer();
    // Never waits. kDisconnected: empty and every producer released.
    TakeStatus TryTake(ControlMessage* message);

   private:
    friend class ControlQueue;
    explicit Consumer(std::shared_ptr<ControlQueue> queue);
    std::shared_ptr<ControlQueue> queue_;
  };

 private:
  std::mutex mutex_;
  std::deque<ControlMessage> messages_;
  uint64_t producers_ = 0;
  bool consumer_alive_ = true;
};

enum class PutStatus { kStored, kFull, kNoConsumer };
enum class EventTakeStatus { kEvent, kTimedOut, kDisconnected };

class EventQueue {
 public:
  class Producer;
  class Consumer;
  // Reserves room for capacity events (at least 1). Empty when the storage cannot be had.
  static std::optional<std::pair<Producer, Consumer>> Create(uint64_t capacity);

  class Producer {
   public:
    Producer(Producer&&) noexcept = default;
    Producer& operator=(Producer&& other) noexcept;
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;
    ~Producer();
    // Never allocates and never waits for the consumer.
    PutStatus Put(const MouseEvent& event);
    void Release();

   private:
    friend class EventQueue;
    explicit Producer(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<EventQueue> queue_;
  };

  class Consumer {
   public:
    Consumer(Consumer&&) noexcept = default;
    Consumer& operator=(Consumer&&) = delete;
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
    ~Consumer();
    // Waits up to timeout_ms for the next event.
    EventTakeStatus TakeFor(uint64_t timeout_ms, MouseEvent* event);

   private:
    friend class EventQueue;
    explicit Consumer(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<EventQueue> queue_;
  };

  uint64_t capacity() const { return capacity_; }

 private:
  EventQueue(std::unique_ptr<MouseEvent[]> slots, uint64_t capacity)
      : slots_(std::move(slots)), capacity_(capacity) {}
  bool TryPop(MouseEvent* event);
  void WakeConsumer();

  std::unique_ptr<MouseEvent[]> slots_;
  const uint64_t capacity_;
  // Monotonic positions; the slot of position p is p % capacity_.
  alignas(64) std::atomic<uint64_t> head_{0};  // next position the consumer reads
  alignas(64) std::atomic<uint64_t> tail_{0};  // next position the producer writes
  std::atomic<bool> producer_alive_{true};
  std::atomic<bool> consumer_alive_{true};
  std::atomic<bool> consumer_waiting_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace pointer_relay
