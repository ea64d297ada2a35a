#include "core/queues.h"

#include <chrono>
#include <limits>
#include <new>

namespace pointer_relay {

uint64_t UptimeMs(const Uptime& uptime) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t from_nanos = uptime.nanos / 1000000u;
  if (uptime.seconds > (kMax - from_nanos) / 1000u) return kMax;
  return uptime.seconds * 1000u + from_nanos;
}

// ControlQueue ----------------------------------------------------------------------

std::pair<ControlQueue::Producer, ControlQueue::Consumer> ControlQueue::Create() {
  auto queue = std::make_shared<ControlQueue>();
  return {Producer(queue), Consumer(queue)};
}

ControlQueue::Producer::Producer(std::shared_ptr<ControlQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard<std::mutex> lock(queue_->mutex_);
  ++queue_->producers_;
}

ControlQueue::Producer::Producer(const Producer& other) : queue_(other.queue_) {
  if (!queue_) return;
  std::lock_guard<std::mutex> lock(queue_->mutex_);
  ++queue_->producers_;
}

ControlQueue::Producer::Producer(Producer&& other) noexcept : queue_(std::move(other.queue_)) {}

ControlQueue::Producer::~Producer() { Release(); }

void ControlQueue::Producer::Release() {
  if (!queue_) return;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    --queue_->producers_;
  }
  queue_.reset();
}

bool ControlQueue::Producer::Put(ControlMessage message) {
  if (!queue_) return false;
  std::lock_guard<std::mutex> lock(queue_->mutex_);
  if (!queue_->consumer_alive_) return false;
  queue_->messages_.push_back(std::move(message));
  return true;
}

ControlQueue::Consumer::Consumer(std::shared_ptr<ControlQueue> queue) : queue_(std::move(queue)) {}

ControlQueue::Consumer::~Consumer() {
  if (!queue_) return;
  std::lock_guard<std::mutex> lock(queue_->mutex_);
  queue_->consumer_alive_ = false;
  queue_->messages_.clear();
}

TakeStatus ControlQueue::Consumer::TryTake(ControlMessage* message) {
  std::lock_guard<std::mutex> lock(queue_->mutex_);
  if (queue_->messages_.empty()) {
    return queue_->producers_ == 0 ? TakeStatus::kDisconnected : TakeStatus::kEmpty;
  }
  *message = std::move(queue_->messages_.front());
  queue_->messages_.pop_front();
  return TakeStatus::kMessage;
}

// EventQueue ------------------------------------------------------------------------

std::optional<std::pair<EventQueue::Producer, EventQueue::Consumer>> EventQueue::Create(
    uint64_t capacity) {
  if (capacity == 0) capacity = 1;
  if (capacity > std::numeric_limits<size_t>::max() / sizeof(MouseEvent)) return std::nullopt;
  std::unique_ptr<MouseEvent[]> slots(new (std::nothrow) MouseEvent[capacity]);
  if (!slots) return std::nullopt;
  std::shared_ptr<EventQueue> queue(new (std::nothrow) EventQueue(std::move(slots), capacity));
  if (!queue) return std::nullopt;
  return std::make_pair(Producer(queue), Consumer(queue));
}

EventQueue::Producer& EventQueue::Producer::operator=(Producer&& other) noexcept {
  if (this != &other) {
    Release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

EventQueue::Producer::~Producer() { Release(); }

void EventQueue::Producer::Release() {
  if (!queue_) return;
  queue_->producer_alive_.store(false);
  queue_->WakeConsumer();
  queue_.reset();
}

PutStatus EventQueue::Producer::Put(const MouseEvent& event) {
  EventQueue& q = *queue_;
  if (!q.consumer_alive_.load(std::memory_order_relaxed)) return PutStatus::kNoConsumer;
  const uint64_t tail = q.tail_.load(std::memory_order_relaxed);
  const uint64_t head = q.head_.load(std::memory_order_acquire);
  if (tail - head >= q.capacity_) return PutStatus::kFull;
  q.slots_[tail % q.capacity_] = event;
  // Sequentially consistent store and load pair with the consumer's flag-then-check, so
  // either the consumer sees this event or we see that it sleeps and wake it.
  q.tail_.store(tail + 1);
  if (q.consumer_waiting_.load()) q.WakeConsumer();
  return PutStatus::kStored;
}

void EventQueue::WakeConsumer() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  wake_.notify_one();
}

bool EventQueue::TryPop(MouseEvent* event) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (tail_.load(std::memory_order_acquire) == head) return false;
  *event = slots_[head % capacity_];
  head_.store(head + 1, std::memory_order_release);
  return true;
}

EventQueue::Consumer::~Consumer() {
  if (queue_) queue_->consumer_alive_.store(false);
}

EventTakeStatus EventQueue::Consumer::TakeFor(uint64_t timeout_ms, MouseEvent* event) {
  EventQueue& q = *queue_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (q.TryPop(event)) return EventTakeStatus::kEvent;
    if (!q.producer_alive_.load()) {
      // The producer may have stored a last event just before it left.
      return q.TryPop(event) ? EventTakeStatus::kEvent : EventTakeStatus::kDisconnected;
    }
    std::unique_lock<std::mutex> lock(q.wake_mutex_);
    q.consumer_waiting_.store(true);
    const bool woken = q.wake_.wait_until(lock, deadline, [&q] {
      return q.tail_.load() != q.head_.load(std::memory_order_relaxed) || !q.producer_alive_.load();
    });
    q.consumer_waiting_.store(false);
    if (!woken) return q.TryPop(event) ? EventTakeStatus::kEvent : EventTakeStatus::kTimedOut;
  }
}

}  // namespace pointer_relay
