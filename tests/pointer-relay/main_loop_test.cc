#include "core/main_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "doubles.h"

namespace pointer_relay {
namespace {

using testing::FakeClock;
using testing::FakeProcess;
using testing::ProcessExited;

MouseEvent Click(uint64_t ts) { return MouseEvent{3, 4, 0, 0, ts, 0, MouseEventKind::kDown}; }

// Queues as the main loop sees them, filled by the test before the loop runs.
struct ScriptedQueues {
  ScriptedQueues() : events(*EventQueue::Create(16)) {
    auto created = ControlQueue::Create();
    control_producer.emplace(std::move(created.first));
    control_consumer.emplace(std::move(created.second));
  }
  // Runs the loop until it ends the process; returns the exit status.
  uint32_t Run(FakeProcess& process) {
    try {
      RunMainLoop(*control_consumer, events.second, process);
    } catch (const ProcessExited& exited) {
      return exited.status;
    }
  }

  std::optional<ControlQueue::Producer> control_producer;
  std::optional<ControlQueue::Consumer> control_consumer;
  std::pair<EventQueue::Producer, EventQueue::Consumer> events;
};

std::vector<std::string> Types(const FakeProcess& process) {
  std::vector<std::string> types;
  for (const auto& line : process.OutputLines()) {
    const auto json = nlohmann::json::parse(line);
    types.push_back(json["type"] == "mouse" ? "mouse@" + json["ts_ms"].dump()
                                            : json["type"].get<std::string>());
  }
  return types;
}

TEST(RunMainLoop, ReadyFirstThenHeartbeatsAndEventsUntilTheHookLeaves) {
  ScriptedQueues q;
  FakeProcess process;
  q.control_producer->Put(ControlHeartbeat{1, 0, {1, 0}});  // before ready: discarded
  q.control_producer->Put(ControlReady{});
  q.control_producer->Put(ControlHeartbeat{2, 5, {2, 7000000}});
  q.events.first.Put(Click(10));
  q.events.first.Put(Click(11));
  q.events.first.Release();

  EXPECT_EQ(q.Run(process), 1u);
  EXPECT_EQ(Types(process),
            (std::vector<std::string>{"ready", "heartbeat", "mouse@10", "mouse@11", "error"}));
  const auto lines = process.OutputLines();
  EXPECT_EQ(lines[0], R"({"type":"ready","version":"0.1.0","platform":"windows","pid":4242})");
  EXPECT_EQ(lines[1], R"({"type":"heartbeat","seq":2,"uptime_ms":2007,"dropped_events":5})");
  EXPECT_EQ(lines[4],
            R"({"type":"error","code":"hook_disconnected","message":"mouse hook thread exited"})");
}

TEST(RunMainLoop, EventsBeforeTheReadyLineAreHeldBackInOrder) {
  ScriptedQueues q;
  FakeProcess process;
  q.events.first.Put(Click(1));
  q.events.first.Put(Click(2));
  std::thread late_ready([&q] {
    // The loop has taken both events by now or soon; Ready arrives after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.control_producer->Put(ControlReady{});
    q.control_producer->Put(ControlError{"install_failed", "stop here"});
  });
  const uint32_t status = q.Run(process);
  late_ready.join();
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(Types(process), (std::vector<std::string>{"ready", "mouse@1", "mouse@2", "error"}));
}

TEST(RunMainLoop, ErrorMessagesAndDisconnectionsEndWithStatus1) {
  {
    SCOPED_TRACE("refused install: exactly one line");
    ScriptedQueues q;
    FakeProcess process;
    q.control_producer->Put(
        ControlError{"install_failed", "SetWindowsHookExW(WH_MOUSE_LL) failed with error 5"});
    EXPECT_EQ(q.Run(process), 1u);
    EXPECT_EQ(process.output,
              "{\"type\":\"error\",\"code\":\"install_failed\",\"message\":"
              "\"SetWindowsHookExW(WH_MOUSE_LL) failed with error 5\"}\n");
  }
  {
    SCOPED_TRACE("no control producer left");
    ScriptedQueues q;
    FakeProcess process;
    q.control_producer->Put(ControlReady{});
    q.control_producer.reset();
    EXPECT_EQ(q.Run(process), 1u);
    EXPECT_EQ(process.OutputLines().back(), R"({"type":"error","code":"control_disconnected",)"
                                            R"("message":"control channel disconnected"})");
  }
}

TEST(RunMainLoop, WaitsInSlicesSoLateControlMessagesAreSeen) {
  ScriptedQueues q;
  FakeProcess process;
  q.control_producer->Put(ControlReady{});
  std::thread later([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    q.control_producer->Put(ControlHeartbeat{1, 0, {}});
    q.control_producer->Put(ControlError{"install_failed", "end"});
  });
  const uint32_t status = q.Run(process);
  later.join();
  EXPECT_EQ(status, 1u);
  // No mouse event ever woke the loop; its waiting slices alone let the heartbeat through.
  EXPECT_EQ(Types(process), (std::vector<std::string>{"ready", "heartbeat", "error"}));
}

TEST(RunMainLoop, ControlMessagePutJustBeforeTheHookLeavesWinsOverTheDisconnection) {
  ScriptedQueues q;
  FakeProcess process;
  q.control_producer->Put(ControlReady{});
  std::thread hook([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop is waiting
    q.control_producer->Put(ControlError{"install_failed", "last words"});
    q.events.first.Release();
  });
  const uint32_t status = q.Run(process);
  hook.join();
  EXPECT_EQ(status, 1u);
  ASSERT_EQ(process.OutputLines().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(process.OutputLines()[1])["code"], "install_failed");
}

TEST(RunMainLoop, BrokenStdoutEndsWithStatus1AtTheNextLine) {
  ScriptedQueues q;
  FakeProcess process;
  process.output_write_failures = {0, 109};  // ERROR_BROKEN_PIPE on the second line
  q.control_producer->Put(ControlReady{});
  q.events.first.Put(Click(1));
  EXPECT_EQ(q.Run(process), 1u);
  EXPECT_EQ(Types(process), (std::vector<std::string>{"ready"}));
  EXPECT_EQ(process.error_output, "");
}

TEST(RunHeartbeatThread, SleepsAFullPeriodBeforeEachBeatAndCountsSeq) {
  FakeClock clock;
  clock.extra_ns_per_sleep = 2500000;  // 2.5 ms of processing per round
  auto [producer, consumer] = ControlQueue::Create();
  auto dropped = std::make_shared<DroppedEventCounter>(0);
  std::optional<ControlQueue::Consumer> live(std::move(consumer));
  std::vector<ControlHeartbeat> beats;
  clock.on_sleep = [&] {
    dropped->fetch_add(2);
    ControlMessage message;
    while (live->TryTake(&message) == TakeStatus::kMessage) {
      beats.push_back(std::get<ControlHeartbeat>(message));
    }
    if (beats.size() == 3) live.reset();  // the main loop is gone: the next put fails
  };
  RunHeartbeatThread(100, std::move(producer), dropped, clock);

  EXPECT_EQ(clock.sleeps, (std::vector<uint64_t>{100, 100, 100, 100}));
  ASSERT_EQ(beats.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(beats[i].seq, i + 1);
    EXPECT_EQ(beats[i].dropped_events, 2 * (i + 1));
    EXPECT_EQ(UptimeMs(beats[i].uptime), 102 * (i + 1) + (i + 1) / 2);
  }
}

TEST(InstallInterruptHandler, HandlerEndsTheProcessWith0AndRefusalOnlyWarns) {
  {
    FakeProcess process;
    InstallInterruptHandler(process);
    ASSERT_NE(process.console_handler, nullptr);
    EXPECT_EQ(process.error_output, "");
    try {
      process.console_handler->OnConsoleControl(0);  // CTRL_C_EVENT
      FAIL() << "the handler returned";
    } catch (const ProcessExited& exited) {
      EXPECT_EQ(exited.status, 0u);
    }
  }
  FakeProcess process;
  process.console_handler_error = 8;
  InstallInterruptHandler(process);
  EXPECT_EQ(process.error_output,
            "failed to install signal handler: Ctrl-C error: Unexpected system error\n");
}

}  // namespace
}  // namespace pointer_relay
