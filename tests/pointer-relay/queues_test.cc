#include "core/queues.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace pointer_relay {
namespace {

MouseEvent EventAt(uint64_t ts) { return MouseEvent{1, 2, 0, 0, ts, 0, MouseEventKind::kMove}; }

TEST(ControlQueue, DeliversInOrderThenReportsEmptyThenDisconnected) {
  auto [producer, consumer] = ControlQueue::Create();
  ControlQueue::Producer second = producer;
  ASSERT_TRUE(producer.Put(ControlReady{}));
  ASSERT_TRUE(second.Put(ControlHeartbeat{7, 1, {}}));

  ControlMessage message;
  ASSERT_EQ(consumer.TryTake(&message), TakeStatus::kMessage);
  EXPECT_TRUE(std::holds_alternative<ControlReady>(message));
  ASSERT_EQ(consumer.TryTake(&message), TakeStatus::kMessage);
  EXPECT_EQ(std::get<ControlHeartbeat>(message).seq, 7u);
  EXPECT_EQ(consumer.TryTake(&message), TakeStatus::kEmpty);

  producer.Release();
  ASSERT_TRUE(second.Put(ControlError{"code", "text"}));
  second.Release();
  // What was put before the last producer left is still delivered.
  ASSERT_EQ(consumer.TryTake(&message), TakeStatus::kMessage);
  EXPECT_EQ(std::get<ControlError>(message).message, "text");
  EXPECT_EQ(consumer.TryTake(&message), TakeStatus::kDisconnected);
}

TEST(ControlQueue, PutFailsOnceTheConsumerIsGone) {
  auto created = ControlQueue::Create();
  ControlQueue::Producer producer = std::move(created.first);
  { auto consumer = std::move(created.second); }
  EXPECT_FALSE(producer.Put(ControlReady{}));
}

TEST(EventQueue, FullQueueRejectsUntilTheConsumerTakes) {
  auto queue = EventQueue::Create(2);
  ASSERT_TRUE(queue);
  auto& [producer, consumer] = *queue;
  EXPECT_EQ(producer.Put(EventAt(1)), PutStatus::kStored);
  EXPECT_EQ(producer.Put(EventAt(2)), PutStatus::kStored);
  EXPECT_EQ(producer.Put(EventAt(3)), PutStatus::kFull);

  MouseEvent event;
  ASSERT_EQ(consumer.TakeFor(0, &event), EventTakeStatus::kEvent);
  EXPECT_EQ(event.ts_ms, 1u);
  EXPECT_EQ(producer.Put(EventAt(4)), PutStatus::kStored);
  ASSERT_EQ(consumer.TakeFor(0, &event), EventTakeStatus::kEvent);
  EXPECT_EQ(event.ts_ms, 2u);
  ASSERT_EQ(consumer.TakeFor(0, &event), EventTakeStatus::kEvent);
  EXPECT_EQ(event.ts_ms, 4u);
  EXPECT_EQ(consumer.TakeFor(1, &event), EventTakeStatus::kTimedOut);
}

TEST(EventQueue, CapacityZeroHoldsOneEvent) {
  auto queue = EventQueue::Create(0);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->first.Put(EventAt(1)), PutStatus::kStored);
  EXPECT_EQ(queue->first.Put(EventAt(2)), PutStatus::kFull);
}

TEST(EventQueue, StorageThatCannotBeReservedIsReportedNotThrown) {
  EXPECT_FALSE(EventQueue::Create(std::numeric_limits<uint64_t>::max()));
}

TEST(EventQueue, ProducerGoneAfterTheLastEventIsDisconnected) {
  auto queue = EventQueue::Create(4);
  auto& [producer, consumer] = *queue;
  producer.Put(EventAt(1));
  producer.Release();
  MouseEvent event;
  EXPECT_EQ(consumer.TakeFor(0, &event), EventTakeStatus::kEvent);
  EXPECT_EQ(consumer.TakeFor(1000, &event), EventTakeStatus::kDisconnected);
}

TEST(EventQueue, PutWithoutConsumerIsNotStored) {
  auto queue = EventQueue::Create(4);
  EventQueue::Producer producer = std::move(queue->first);
  queue.reset();
  EXPECT_EQ(producer.Put(EventAt(1)), PutStatus::kNoConsumer);
}

// A waiting consumer is woken by a put and by the producer leaving, long before its
// deadline; under ThreadSanitizer this also checks the ring's memory ordering.
TEST(EventQueue, ThreadedHandOffKeepsOrderAndWakesTheConsumer) {
  constexpr uint64_t kEvents = 20000;
  auto queue = EventQueue::Create(64);
  auto& [producer, consumer] = *queue;
  std::thread writer([&producer = producer] {
    for (uint64_t ts = 1; ts <= kEvents;) {
      if (producer.Put(EventAt(ts)) == PutStatus::kStored) {
        ++ts;
      } else {
        std::this_thread::yield();
      }
    }
    producer.Release();
  });
  uint64_t expected = 1;
  MouseEvent event;
  for (;;) {
    const EventTakeStatus status = consumer.TakeFor(60000, &event);
    if (status == EventTakeStatus::kDisconnected) break;
    ASSERT_EQ(status, EventTakeStatus::kEvent);
    ASSERT_EQ(event.ts_ms, expected);
    ++expected;
  }
  writer.join();
  EXPECT_EQ(expected, kEvents + 1);
}

TEST(UptimeMs, WholeMillisecondsOrSaturated) {
  EXPECT_EQ(UptimeMs({3, 4999999}), 3004u);
  EXPECT_EQ(UptimeMs({0, 999999}), 0u);
  EXPECT_EQ(UptimeMs({18446744073709551u, 615000000}), 18446744073709551615u);
  EXPECT_EQ(UptimeMs({18446744073709551u, 616000000}), 18446744073709551615u);
  EXPECT_EQ(UptimeMs({std::numeric_limits<uint64_t>::max(), 0}), 18446744073709551615u);
}

}  // namespace
}  // namespace pointer_relay
