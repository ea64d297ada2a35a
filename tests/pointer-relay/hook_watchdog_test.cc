#include "core/hook_watchdog.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/mouse_hook.h"
#include "doubles.h"

namespace pointer_relay {
namespace {

using testing::FakeClock;
using testing::FakeHookPlatform;
using testing::FakeProcess;
using testing::ProcessExited;

constexpr uint64_t kMs = 1'000'000;

// One reading per 250 ms check: the hook's call count and the pointer's position.
struct Reading {
  uint64_t calls;
  std::optional<PointerPosition> pointer;
};

std::vector<size_t> Verdicts(const std::vector<Reading>& readings) {
  HookWatchdog watchdog;
  std::vector<size_t> reinstalls;
  for (size_t i = 0; i < readings.size(); ++i) {
    if (watchdog.Check(i * kWatchdogPeriodMs * kMs, readings[i].calls, readings[i].pointer)) {
      reinstalls.push_back(i);
    }
  }
  return reinstalls;
}

TEST(HookWatchdog, PointerMovingUnheardForOverASecondMeansTheHookIsGone) {
  const PointerPosition a{10, 10};
  const PointerPosition b{20, 10};
  const PointerPosition c{30, 10};
  const struct {
    const char* label;
    std::vector<Reading> readings;
    std::vector<size_t> reinstalls;
  } cases[] = {
      {"still pointer, silent hook: nothing to hear", std::vector<Reading>(12, {5, a}), {}},
      {"moves heard", {{1, a}, {2, b}, {3, c}, {4, a}, {5, b}, {6, c}, {7, a}}, {}},
      // Silent since check 0; the move at check 6 must still be unheard at check 7.
      {"moves unheard after a quiet spell",
       {{5, a}, {5, a}, {5, a}, {5, a}, {5, a}, {5, a}, {5, b}, {5, b}, {5, b}},
       {7}},
      {"a move heard late, at the next check, is no loss",
       {{5, a}, {5, a}, {5, a}, {5, a}, {5, a}, {5, a}, {5, b}, {6, b}, {6, b}},
       {}},
      // Moving from the start: silence must pass 1 s first (checks 0..4 span 1000 ms).
      {"moving and unheard from the start",
       {{0, a}, {0, b}, {0, c}, {0, a}, {0, b}, {0, c}, {0, a}, {0, b}},
       {5}},
      {"after a reinstall the silence counts afresh",
       {{5, a},
        {5, a},
        {5, a},
        {5, a},
        {5, a},
        {5, b},
        {5, c},
        {5, a},
        {5, b},
        {5, c},
        {5, a},
        {5, b},
        {5, c}},
       {6, 11}},
      {"an unknown position is no movement",
       {{5, a}, {5, a}, {5, a}, {5, a}, {5, a}, {5, std::nullopt}, {5, std::nullopt}, {5, a}},
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    EXPECT_EQ(Verdicts(test.readings), test.reinstalls);
  }
}

class FakeKeeper final : public HookKeeper {
 public:
  bool Installed() override { return installed; }
  std::optional<PointerPosition> PointerNow() override { return position; }
  void RequestReinstall() override { ++reinstalls; }
  bool installed = true;
  PointerPosition position;
  int reinstalls = 0;
};

// On its 250 ms timer, and only once the hook is installed: the notice on stderr, then the
// request to the hook thread.
TEST(RunWatchdogThread, SaysSoOnStderrAndAsksTheHookThread) {
  FakeKeeper keeper;
  keeper.installed = false;
  FakeClock clock;
  FakeProcess process;
  g_hook_calls = 0;
  int checks = 0;
  clock.on_sleep = [&] {
    ++checks;
    if (checks == 3) keeper.installed = true;
    keeper.position.x = checks;  // moving all the time, never heard
    if (checks == 20) throw ProcessExited{0};
  };
  EXPECT_THROW(RunWatchdogThread(keeper, clock, process), ProcessExited);
  EXPECT_EQ(clock.sleeps, std::vector<uint64_t>(20, kWatchdogPeriodMs));
  // Installed from check 3 on: silent for over 1 s at check 8, and again 1 s later.
  EXPECT_EQ(keeper.reinstalls, 3);
  EXPECT_EQ(process.error_output, std::string(kHookReinstallNotice) +
                                      std::string(kHookReinstallNotice) +
                                      std::string(kHookReinstallNotice));
}

class HookReinstallTest : public ::testing::Test {
 protected:
  void Run(FakeHookPlatform& platform) {
    auto [control_producer, control_consumer] = ControlQueue::Create();
    auto events = EventQueue::Create(8);
    g_event_sink.Clear();
    g_held_buttons = 0;
    RunHookThread(0, std::move(events->first), std::move(control_producer),
                  std::make_shared<DroppedEventCounter>(0), platform);
    ControlMessage message;
    while (control_consumer.TryTake(&message) == TakeStatus::kMessage) control_.push_back(message);
    EventTakeStatus status;
    while ((status = events->second.TakeFor(0, &event_)) == EventTakeStatus::kEvent) ++events_;
    events_disconnected_ = status == EventTakeStatus::kDisconnected;
    g_event_sink.Clear();
  }
  std::vector<ControlMessage> control_;
  MouseEvent event_;
  int events_ = 0;
  bool events_disconnected_ = false;
};

// The new hook goes in before the old one comes out, on the hook thread.
TEST_F(HookReinstallTest, PostedMessageInstallsTheNewHookThenRemovesTheOld) {
  FakeHookPlatform platform;
  platform.next_install_result = 0x5678;
  platform.script.push_back({{}, 1, kWmReinstallHook});
  platform.script.push_back({{{kHcAction, kWmLButtonDown, LowLevelMouseRecord{}}}, 1});
  platform.script.push_back({{}, 0});
  const uint64_t calls_before = g_hook_calls.load();
  Run(platform);
  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{"PeekMessageW", "GetModuleHandleW", "SetWindowsHookExW",
                                      "GetMessageW", "SetWindowsHookExW", "UnhookWindowsHookEx",
                                      "GetMessageW", "TranslateMessage", "DispatchMessageW",
                                      "GetMessageW", "UnhookWindowsHookEx"}));
  EXPECT_EQ(platform.unhooked, 0x5678u);  // the new hook is the one removed at the end
  EXPECT_EQ(g_hook_calls.load(), calls_before + 1);
  EXPECT_EQ(events_, 1);  // the new hook's procedure delivers
  EXPECT_TRUE(events_disconnected_);
  EXPECT_EQ(g_hook_thread_id.load(), 0u);
}

TEST_F(HookReinstallTest, RefusedNewHookEndsTheRelayWithHookLost) {
  FakeHookPlatform platform;
  platform.next_install_result = 0;
  platform.last_error = 1428;
  platform.script.push_back({{}, 1, kWmReinstallHook});
  Run(platform);
  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{"PeekMessageW", "GetModuleHandleW", "SetWindowsHookExW",
                                      "GetMessageW", "SetWindowsHookExW", "GetLastError",
                                      "UnhookWindowsHookEx"}));
  ASSERT_EQ(control_.size(), 2u);
  const auto& error = std::get<ControlError>(control_[1]);
  EXPECT_EQ(error.code, "hook_lost");
  EXPECT_EQ(error.message,
            "the mouse hook was removed by the system and SetWindowsHookExW(WH_MOUSE_LL) failed "
            "with error 1428");
  EXPECT_FALSE(events_disconnected_);  // the error line goes first
}

TEST(Win32HookKeeper, ReadsGetCursorPosAndPostsToTheHookThread) {
  FakeHookPlatform platform;
  platform.cursor_x = -1920;
  platform.cursor_y = 35;
  Win32HookKeeper keeper(platform);
  g_hook_thread_id = 0;
  EXPECT_FALSE(keeper.Installed());
  keeper.RequestReinstall();  // no hook thread yet: nothing posted
  EXPECT_TRUE(platform.calls.empty());
  g_hook_thread_id = FakeHookPlatform::kThreadId;
  EXPECT_TRUE(keeper.Installed());
  EXPECT_EQ(keeper.PointerNow(), (PointerPosition{-1920, 35}));
  keeper.RequestReinstall();
  EXPECT_EQ(platform.calls, std::vector<std::string>{"PostThreadMessageW 77 32769"});
  g_hook_thread_id = 0;
}

}  // namespace
}  // namespace pointer_relay
