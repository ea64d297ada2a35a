#include "core/mouse_hook.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "doubles.h"

namespace pointer_relay {
namespace {

using testing::FakeHookPlatform;

constexpr uint64_t kTicksPerMs = 10000;
uint64_t FileTimeAtMs(uint64_t ms) { return kFileTimeTicksAtUnixEpoch + ms * kTicksPerMs; }

uint32_t HighWord(int16_t value) { return uint32_t{static_cast<uint16_t>(value)} << 16; }

// The hook procedure's state is process-wide by design (the system gives it no context),
// so each test starts from a clean slate and a queue of its own.
class MouseHookTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(2048, 16); }
  void TearDown() override { g_event_sink.Clear(); }

  void Reset(uint64_t capacity, uint64_t interval_ms) {
    g_event_sink.Clear();
    g_held_buttons = 0;
    g_last_move_ms = 0;
    g_last_reconcile_ms = 0;
    g_move_interval_ms = interval_ms;
    g_hook_platform = &platform_;
    platform_.installed_proc = &MouseHookProc;
    auto queue = EventQueue::Create(capacity);
    consumer_.emplace(std::move(queue->second));
    dropped_ = std::make_shared<DroppedEventCounter>(0);
    ASSERT_TRUE(g_event_sink.Fill(EventCallback(std::move(queue->first), dropped_)));
  }

  intptr_t Send(uintptr_t wparam, uint64_t at_ms, int32_t x = 10, int32_t y = 20,
                uint32_t mouse_data = 0) {
    platform_.filetime = FileTimeAtMs(at_ms);
    return platform_.Deliver({kHcAction, wparam, LowLevelMouseRecord{x, y, mouse_data, 0, 0, 0}});
  }

  std::vector<MouseEvent> Drain() {
    std::vector<MouseEvent> events;
    MouseEvent event;
    while (consumer_->TakeFor(0, &event) == EventTakeStatus::kEvent) events.push_back(event);
    return events;
  }

  FakeHookPlatform platform_;
  std::optional<EventQueue::Consumer> consumer_;
  std::shared_ptr<DroppedEventCounter> dropped_;
};

TEST_F(MouseHookTest, ClassifiesEveryMessage) {
  const struct {
    const char* label;
    uintptr_t wparam;
    uint32_t mouse_data;
    bool reported;
    MouseEventKind kind;
    int32_t button;
    int64_t delta_x;
    int64_t delta_y;
  } cases[] = {
      {"left down", kWmLButtonDown, 0, true, MouseEventKind::kDown, 0, 0, 0},
      {"left up", kWmLButtonUp, 0, true, MouseEventKind::kUp, 0, 0, 0},
      {"right down", kWmRButtonDown, 0, true, MouseEventKind::kDown, 1, 0, 0},
      {"right up", kWmRButtonUp, 0, true, MouseEventKind::kUp, 1, 0, 0},
      {"middle down", kWmMButtonDown, 0, true, MouseEventKind::kDown, 2, 0, 0},
      {"middle up", kWmMButtonUp, 0, true, MouseEventKind::kUp, 2, 0, 0},
      {"xbutton1 down", kWmXButtonDown, HighWord(1), true, MouseEventKind::kDown, 3, 0, 0},
      {"xbutton1 up", kWmXButtonUp, HighWord(1), true, MouseEventKind::kUp, 3, 0, 0},
      {"xbutton2 down", kWmXButtonDown, HighWord(2), true, MouseEventKind::kDown, 4, 0, 0},
      {"xbutton2 up", kWmXButtonUp, HighWord(2), true, MouseEventKind::kUp, 4, 0, 0},
      {"wheel down", kWmMouseWheel, HighWord(-120), true, MouseEventKind::kWheel, 0, 0, -120},
      {"wheel up", kWmMouseWheel, HighWord(120) | 0xFFFF, true, MouseEventKind::kWheel, 0, 0, 120},
      {"hwheel right", kWmMouseHWheel, HighWord(120), true, MouseEventKind::kWheel, 0, 120, 0},
      {"hwheel left", kWmMouseHWheel, HighWord(-120), true, MouseEventKind::kWheel, 0, -120, 0},
      {"left double click", kWmLButtonDblClk, 0, false, {}, 0, 0, 0},
      {"right double click", kWmRButtonDblClk, 0, false, {}, 0, 0, 0},
      {"middle double click", kWmMButtonDblClk, 0, false, {}, 0, 0, 0},
      {"x double click", kWmXButtonDblClk, HighWord(1), false, {}, 0, 0, 0},
      {"unrelated message", 0x0100, 0, false, {}, 0, 0, 0},
  };
  uint64_t at = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Send(c.wparam, ++at, -1920, 35, c.mouse_data), platform_.next_hook_result);
    const auto events = Drain();
    if (!c.reported) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const MouseEvent& e = events[0];
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.button, c.button);
    EXPECT_EQ(e.delta_x, c.delta_x);
    EXPECT_EQ(e.delta_y, c.delta_y);
    EXPECT_EQ(e.x, -1920.0);
    EXPECT_EQ(e.y, 35.0);
    EXPECT_EQ(e.ts_ms, at);
  }
}

TEST_F(MouseHookTest, EveryMessageIsPassedOnUnchanged) {
  Send(kWmMouseMove, 1000);
  Send(kWmMouseMove, 1001);  // throttled, still passed on
  Send(kWmLButtonDblClk, 1002);
  platform_.Deliver({1, kWmLButtonDown, LowLevelMouseRecord{}});  // not HC_ACTION
  platform_.Deliver({kHcAction, kWmLButtonDown, std::nullopt});   // null record
  ASSERT_EQ(platform_.next_hook_calls.size(), 5u);
  EXPECT_EQ(platform_.next_hook_calls[2].wparam, kWmLButtonDblClk);
  EXPECT_EQ(platform_.next_hook_calls[3].code, 1);
  EXPECT_EQ(platform_.next_hook_calls[4].lparam, 0);
  // Neither the foreign code nor the null record counted as a press.
  EXPECT_EQ(g_held_buttons.load(), 0u);
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(MouseHookTest, ThrottleThinsPlainMovesOnly) {
  Send(kWmMouseMove, 1000);
  Send(kWmMouseMove, 1005);  // within 16 ms: not reported, not dropped
  Send(kWmMouseMove, 1016);
  Send(kWmLButtonDown, 1017);
  Send(kWmMouseMove, 1018);  // drags are never throttled
  Send(kWmMouseMove, 1019);
  Send(kWmLButtonUp, 1020);
  Send(kWmMouseMove, 1031);  // judged against the move at 1016, not the drags
  Send(kWmMouseMove, 1032);
  std::vector<std::pair<MouseEventKind, uint64_t>> seen;
  for (const MouseEvent& e : Drain()) seen.emplace_back(e.kind, e.ts_ms);
  const std::vector<std::pair<MouseEventKind, uint64_t>> expected = {
      {MouseEventKind::kMove, 1000}, {MouseEventKind::kMove, 1016}, {MouseEventKind::kDown, 1017},
      {MouseEventKind::kDrag, 1018}, {MouseEventKind::kDrag, 1019}, {MouseEventKind::kUp, 1020},
      {MouseEventKind::kMove, 1032}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(dropped_->load(), 0u);
}

TEST_F(MouseHookTest, IntervalZeroReportsEveryMove) {
  Reset(64, 0);
  for (uint64_t at = 1000; at < 1010; ++at) Send(kWmMouseMove, at);
  EXPECT_EQ(Drain().size(), 10u);
}

TEST_F(MouseHookTest, ClockSetBackHoldsMovesUntilItCatchesUp) {
  Send(kWmMouseMove, 5000);
  Send(kWmMouseMove, 4000);   // clock went back: no time passed
  Send(kWmMouseWheel, 4001);  // other events are unaffected
  Send(kWmMouseMove, 5010);
  Send(kWmMouseMove, 5016);
  std::vector<uint64_t> times;
  for (const MouseEvent& e : Drain()) times.push_back(e.ts_ms);
  EXPECT_EQ(times, (std::vector<uint64_t>{5000, 4001, 5016}));
}

TEST_F(MouseHookTest, DragCarriesTheLowestHeldButton) {
  Send(kWmRButtonDown, 1000);
  Send(kWmMButtonDown, 1001);
  Send(kWmMouseMove, 1002);
  Send(kWmXButtonDown, 1003, 0, 0, HighWord(1));
  Send(kWmRButtonUp, 1004);
  Send(kWmMouseMove, 1005);
  Send(kWmMButtonUp, 1006);
  Send(kWmMouseMove, 1007);
  Send(kWmXButtonUp, 1008, 0, 0, HighWord(1));
  std::vector<std::pair<MouseEventKind, int32_t>> drags;
  for (const MouseEvent& e : Drain()) {
    if (e.kind == MouseEventKind::kDrag) drags.emplace_back(e.kind, e.button);
  }
  EXPECT_EQ(drags, (std::vector<std::pair<MouseEventKind, int32_t>>{{MouseEventKind::kDrag, 1},
                                                                    {MouseEventKind::kDrag, 2},
                                                                    {MouseEventKind::kDrag, 3}}));
  EXPECT_EQ(g_held_buttons.load(), 0u);
}

// A button whose up never reached the hook: the next move that is due for a check finds the
// system's button up, reports the `up` and moves on as a plain, throttled move; a button
// really held stays held; the check runs at most every 100 ms and only while a button is
// held.
TEST_F(MouseHookTest, HeldButtonsAreCheckedAgainstTheSystemOnMoves) {
  const struct {
    const char* name;
    std::set<int32_t> keys_up;  // virtual keys the system reports up
    std::vector<std::pair<MouseEventKind, int32_t>> expected;
    uint64_t held_after;
  } cases[] = {
      {"left up missed",
       {0x01},
       // plain moves again, thinned: 1060 falls within 16 ms of 1050
       {{MouseEventKind::kDown, 0},
        {MouseEventKind::kUp, 0},
        {MouseEventKind::kMove, 0},
        {MouseEventKind::kMove, 0}},
       0},
      {"left really held",
       {},
       {{MouseEventKind::kDown, 0},
        {MouseEventKind::kDrag, 0},
        {MouseEventKind::kDrag, 0},
        {MouseEventKind::kDrag, 0}},
       1},
      {"x button 2 missed, right held",
       {0x06},
       {{MouseEventKind::kDown, 4},
        {MouseEventKind::kDown, 1},
        {MouseEventKind::kUp, 4},
        {MouseEventKind::kDrag, 1},
        {MouseEventKind::kDrag, 1},
        {MouseEventKind::kDrag, 1}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(2048, 16);
    platform_.keys_up = c.keys_up;
    platform_.key_state_calls.clear();
    if (std::string(c.name).rfind("x button", 0) == 0) {
      Send(kWmXButtonDown, 1000, 0, 0, HighWord(2));
      Send(kWmRButtonDown, 1001);
    } else {
      Send(kWmLButtonDown, 1000);
    }
    Send(kWmMouseMove, 1050);  // checked: the first check is due at once
    Send(kWmMouseMove, 1060);  // within 100 ms of the check: not checked
    Send(kWmMouseMove, 1100);
    std::vector<std::pair<MouseEventKind, int32_t>> seen;
    for (const MouseEvent& e : Drain()) seen.emplace_back(e.kind, e.button);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(g_held_buttons.load(), c.held_after);
  }
  // Checks ran at 1050 and not again until 1150; none with nothing held.
  Reset(2048, 0);
  platform_.key_state_calls.clear();
  Send(kWmLButtonDown, 2000);
  for (uint64_t t = 2001; t < 2150; t += 10) Send(kWmMouseMove, t);
  EXPECT_EQ(platform_.key_state_calls, (std::vector<int32_t>{0x01, 0x01}));
  Send(kWmLButtonUp, 2150);
  platform_.key_state_calls.clear();
  for (uint64_t t = 2300; t < 2600; t += 10) Send(kWmMouseMove, t);
  EXPECT_TRUE(platform_.key_state_calls.empty());
}

TEST_F(MouseHookTest, UnknownExtraButtonIsReportedButNotHeld) {
  Send(kWmXButtonDown, 1000, 0, 0, HighWord(3));
  const auto events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].button, 5);
  EXPECT_EQ(g_held_buttons.load(), 0u);
}

TEST_F(MouseHookTest, ReleaseOfAButtonHeldBeforeInstallIsReported) {
  Send(kWmMouseMove, 1000);
  Send(kWmLButtonUp, 1001);
  const auto events = Drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, MouseEventKind::kMove);
  EXPECT_EQ(events[1].kind, MouseEventKind::kUp);
}

TEST_F(MouseHookTest, FullQueueCountsEachDroppedEventOnce) {
  Reset(1, 16);
  Send(kWmLButtonDown, 1000);
  Send(kWmLButtonUp, 1001);
  Send(kWmMouseWheel, 1002);
  Send(kWmMouseMove, 1003);  // a throttled move would not count, but this is the first
  EXPECT_EQ(dropped_->load(), 3u);
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(g_held_buttons.load(), 0u);  // held set follows the messages, not the queue
}

TEST_F(MouseHookTest, EmptySinkSkipsEventsAndTimeBeforeEpochIsZero) {
  g_event_sink.Clear();
  EXPECT_EQ(Send(kWmLButtonDown, 1000), platform_.next_hook_result);
  EXPECT_EQ(FileTimeToUnixMs(kFileTimeTicksAtUnixEpoch - 1), 0u);
  EXPECT_EQ(FileTimeToUnixMs(kFileTimeTicksAtUnixEpoch + 19999), 1u);
}

TEST(RunHookThread, InstallsReportsReadyRunsTheLoopAndReleasesTheQueue) {
  FakeHookPlatform platform;
  platform.filetime = FileTimeAtMs(2000);
  platform.script.push_back(
      {{{kHcAction, kWmLButtonDown, LowLevelMouseRecord{5, 6, 0, 0, 0, 0}}}, 1});
  platform.script.push_back({{}, 0});  // WM_QUIT
  auto [control_producer, control_consumer] = ControlQueue::Create();
  auto events = EventQueue::Create(8);
  auto dropped = std::make_shared<DroppedEventCounter>(0);
  g_event_sink.Clear();
  g_held_buttons = 0;

  RunHookThread(0, std::move(events->first), std::move(control_producer), dropped, platform);

  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{"PeekMessageW", "GetModuleHandleW", "SetWindowsHookExW",
                                      "GetMessageW", "TranslateMessage", "DispatchMessageW",
                                      "GetMessageW", "UnhookWindowsHookEx"}));
  EXPECT_EQ(platform.installed_module, FakeHookPlatform::kModule);
  EXPECT_EQ(platform.unhooked, platform.install_result);
  ControlMessage message;
  ASSERT_EQ(control_consumer.TryTake(&message), TakeStatus::kMessage);
  EXPECT_TRUE(std::holds_alternative<ControlReady>(message));
  EXPECT_EQ(control_consumer.TryTake(&message), TakeStatus::kDisconnected);

  MouseEvent event;
  ASSERT_EQ(events->second.TakeFor(0, &event), EventTakeStatus::kEvent);
  EXPECT_EQ(event.kind, MouseEventKind::kDown);
  EXPECT_EQ(event.ts_ms, 2000u);
  // The loop ended, so the main loop is told no more events will come.
  EXPECT_EQ(events->second.TakeFor(0, &event), EventTakeStatus::kDisconnected);
}

TEST(RunHookThread, MessageLoopFailureAlsoRemovesTheHook) {
  FakeHookPlatform platform;
  platform.script.push_back({{}, -1});
  auto [control_producer, control_consumer] = ControlQueue::Create();
  auto events = EventQueue::Create(8);
  g_event_sink.Clear();
  RunHookThread(16, std::move(events->first), std::move(control_producer),
                std::make_shared<DroppedEventCounter>(0), platform);
  EXPECT_EQ(platform.calls.back(), "UnhookWindowsHookEx");
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "DispatchMessageW"), 0);
}

TEST(RunHookThread, RefusedInstallReportsTheErrorAndKeepsTheEventProducer) {
  FakeHookPlatform platform;
  platform.install_result = 0;
  platform.last_error = 5;
  auto [control_producer, control_consumer] = ControlQueue::Create();
  auto events = EventQueue::Create(8);
  g_event_sink.Clear();

  RunHookThread(16, std::move(events->first), std::move(control_producer),
                std::make_shared<DroppedEventCounter>(0), platform);

  EXPECT_EQ(platform.calls, (std::vector<std::string>{"PeekMessageW", "GetModuleHandleW",
                                                      "SetWindowsHookExW", "GetLastError"}));
  ControlMessage message;
  ASSERT_EQ(control_consumer.TryTake(&message), TakeStatus::kMessage);
  const auto& error = std::get<ControlError>(message);
  EXPECT_EQ(error.code, "install_failed");
  EXPECT_EQ(error.message, "SetWindowsHookExW(WH_MOUSE_LL) failed with error 5");
  MouseEvent event;
  EXPECT_EQ(events->second.TakeFor(0, &event), EventTakeStatus::kTimedOut);
  g_event_sink.Clear();
}

}  // namespace
}  // namespace pointer_relay
