#include "core/x11_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pointer_relay {
namespace {

// The X server as the hook thread sees it: a script of start-up answers, recorded events
// to deliver, and pointer masks to answer queries with, one per query (the last repeats).
class FakeX11 final : public X11HookPlatform {
 public:
  std::string DisplayName() override { return display; }
  void XSetIOErrorHandler(XIOErrorCallback callback, void* context) override {
    calls.push_back("XSetIOErrorHandler");
    on_lost = callback;
    on_lost_context = context;
  }
  void XSetErrorHandler() override { calls.push_back("XSetErrorHandler"); }
  XIOErrorCallback on_lost = nullptr;
  void* on_lost_context = nullptr;
  bool XOpenDisplay() override { return Step("XOpenDisplay", opens); }
  bool XRecordQueryVersion() override { return Step("XRecordQueryVersion", has_record); }
  bool XRecordCreateContext() override {
    const bool result = creates.front();
    if (creates.size() > 1) creates.pop_front();
    return Step("XRecordCreateContext", result);
  }
  // Plays the events of one recording; during_recording runs after them, before it ends.
  bool XRecordEnableContext(XRecordCallback callback, void* context) override {
    calls.push_back("XRecordEnableContext");
    const auto events = recorded;
    recorded.clear();
    for (const auto& [event, at_ms] : events) {
      now_ms = at_ms;
      callback(event, context);
    }
    if (during_recording) {
      auto action = std::move(during_recording);
      during_recording = nullptr;
      action();
    }
    return true;
  }
  bool XRecordDisableContext() override { return Step("XRecordDisableContext", true); }
  bool XQueryPointer(int32_t* x, int32_t* y, uint32_t* mask) override {
    *x = 0;
    *y = 0;
    *mask = masks.front();
    if (masks.size() > 1) masks.pop_front();
    ++queries;
    return true;
  }
  uint64_t ClockGettimeRealtime() override { return now_ms * 1'000'000; }

  bool Step(const char* name, bool result) {
    calls.push_back(name);
    return result;
  }

  std::string display = ":5";
  bool opens = true;
  bool has_record = true;
  std::deque<bool> creates{true};
  std::function<void()> during_recording;
  std::vector<std::pair<XPointerEvent, uint64_t>> recorded;
  std::deque<uint32_t> masks{0};
  int queries = 0;
  uint64_t now_ms = 1'000;
  std::vector<std::string> calls;
};

struct Recorded {
  std::vector<ControlMessage> control;
  std::vector<MouseEvent> events;
  bool events_disconnected = false;
};

Recorded RunThread(FakeX11& x11, uint64_t move_interval_ms = 0) {
  g_event_sink.Clear();
  g_held_buttons = 0;
  g_last_move_ms = 0;
  g_last_reconcile_ms = 0;
  auto [control_producer, control_consumer] = ControlQueue::Create();
  auto events = EventQueue::Create(64);
  RunX11HookThread(move_interval_ms, std::move(events->first), std::move(control_producer),
                   std::make_shared<DroppedEventCounter>(0), x11);
  Recorded run;
  ControlMessage message;
  while (control_consumer.TryTake(&message) == TakeStatus::kMessage) run.control.push_back(message);
  MouseEvent event;
  EventTakeStatus status;
  while ((status = events->second.TakeFor(0, &event)) == EventTakeStatus::kEvent) {
    run.events.push_back(event);
  }
  run.events_disconnected = status == EventTakeStatus::kDisconnected;
  g_event_sink.Clear();
  return run;
}

XPointerEvent Press(uint8_t button) { return {kXButtonPress, button, 7, 8}; }
XPointerEvent Release(uint8_t button) { return {kXButtonRelease, button, 7, 8}; }
XPointerEvent Motion(int16_t x, int16_t y) { return {kXMotionNotify, 0, x, y}; }

TEST(ClassifyXEvent, ButtonsAndWheelMapAsOnWindows) {
  const struct {
    XPointerEvent event;
    MouseEventKind kind;
    int32_t button;
    int64_t delta_x;
    int64_t delta_y;
  } cases[] = {
      {Press(1), MouseEventKind::kDown, 0, 0, 0},
      {Release(1), MouseEventKind::kUp, 0, 0, 0},
      {Press(3), MouseEventKind::kDown, 1, 0, 0},
      {Release(3), MouseEventKind::kUp, 1, 0, 0},
      {Press(2), MouseEventKind::kDown, 2, 0, 0},
      {Release(2), MouseEventKind::kUp, 2, 0, 0},
      {Press(8), MouseEventKind::kDown, 3, 0, 0},
      {Release(9), MouseEventKind::kUp, 4, 0, 0},
      {Press(4), MouseEventKind::kWheel, 0, 0, 120},
      {Press(5), MouseEventKind::kWheel, 0, 0, -120},
      {Press(6), MouseEventKind::kWheel, 0, -120, 0},
      {Press(7), MouseEventKind::kWheel, 0, 120, 0},
      {Motion(1, 2), MouseEventKind::kMove, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.event.type} << "/" << int{c.event.detail});
    std::atomic<uint64_t> held{0};
    const auto classified = ClassifyXEvent(c.event, held);
    ASSERT_TRUE(classified.has_value());
    EXPECT_EQ(classified->kind, c.kind);
    EXPECT_EQ(classified->button, c.button);
    EXPECT_EQ(classified->delta_x, c.delta_x);
    EXPECT_EQ(classified->delta_y, c.delta_y);
  }
  // The wheel's releases, buttons beyond 9 and other event types say nothing.
  std::atomic<uint64_t> held{0};
  for (const XPointerEvent event :
       {Release(4), Release(7), Press(10), Release(12), XPointerEvent{2, 38, 0, 0}}) {
    EXPECT_FALSE(ClassifyXEvent(event, held).has_value());
  }
  EXPECT_EQ(held.load(), 0u);
  // A held button makes moves drags of the lowest held button.
  ClassifyXEvent(Press(9), held);
  ClassifyXEvent(Press(2), held);
  const auto drag = ClassifyXEvent(Motion(3, 4), held);
  EXPECT_EQ(drag->kind, MouseEventKind::kDrag);
  EXPECT_EQ(drag->button, 2);
}

TEST(RunX11HookThread, StartFailuresSayWhatIsMissing) {
  const struct {
    const char* label;
    std::string display;
    bool opens, has_record, creates;
    const char* message;
  } cases[] = {
      {"no DISPLAY", "", true, true, true,
       "no X display: DISPLAY is not set (a Wayland session needs Xwayland for pointer-relay)"},
      {"no server", ":5", false, true, true, "cannot open X display :5"},
      {"no RECORD", ":5", true, false, true, "X display :5 has no RECORD extension"},
      {"context refused", ":5", true, true, false, "XRecordCreateContext failed on :5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeX11 x11;
    x11.display = c.display;
    x11.opens = c.opens;
    x11.has_record = c.has_record;
    x11.creates = {c.creates};
    const Recorded run = RunThread(x11);
    ASSERT_EQ(run.control.size(), 1u);
    const auto& error = std::get<ControlError>(run.control[0]);
    EXPECT_EQ(error.code, "install_failed");
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(std::count(x11.calls.begin(), x11.calls.end(), "XRecordEnableContext"), 0);
    // The producer stays, so the main loop takes the error before any disconnection.
    EXPECT_FALSE(run.events_disconnected);
  }
}

// A lost display is noticed inside Xlib by whichever thread used a connection: Xlib's own
// handler would print and end the process with no protocol line. The relay's handler hands
// one error to the main thread and keeps the noticing thread from returning into Xlib.
TEST(RunX11HookThread, LostDisplayBecomesOneHookDisconnectedError) {
  FakeX11 x11;
  std::atomic<int> noticed{0};
  x11.during_recording = [&] {
    ASSERT_NE(x11.on_lost, nullptr);
    for (int i = 0; i < 2; ++i) {  // the hook and the watchdog may both notice
      std::thread([&] {
        noticed.fetch_add(1);
        x11.on_lost(x11.on_lost_context);
        ADD_FAILURE() << "the display-lost handler returned";
      }).detach();
    }
    while (noticed.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both are in the handler
  };
  const Recorded run = RunThread(x11);
  // Installed before the connections open, so no moment is left to Xlib's handlers.
  ASSERT_GE(x11.calls.size(), 3u);
  EXPECT_EQ(x11.calls[0], "XSetIOErrorHandler");
  EXPECT_EQ(x11.calls[1], "XSetErrorHandler");
  EXPECT_EQ(x11.calls[2], "XOpenDisplay");
  std::vector<ControlError> errors;
  for (const ControlMessage& message : run.control) {
    if (const auto* error = std::get_if<ControlError>(&message)) errors.push_back(*error);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "hook_disconnected");
  EXPECT_EQ(errors[0].message, "lost the connection to X display :5");
}

TEST(RunX11HookThread, RecordsEventsThrottlesMovesAndReleasesTheQueueAtTheEnd) {
  FakeX11 x11;
  x11.recorded = {{Motion(10, 20), 1000}, {Motion(11, 20), 1005}, {Motion(12, 20), 1020},
                  {Press(1), 1021},       {Motion(13, 20), 1022}, {Release(1), 1023},
                  {Press(5), 1030}};
  const Recorded run = RunThread(x11, 16);
  ASSERT_EQ(run.control.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ControlReady>(run.control[0]));
  std::vector<std::tuple<MouseEventKind, double, uint64_t>> seen;
  for (const MouseEvent& e : run.events) seen.emplace_back(e.kind, e.x, e.ts_ms);
  EXPECT_EQ(seen, (std::vector<std::tuple<MouseEventKind, double, uint64_t>>{
                      {MouseEventKind::kMove, 10, 1000},  // 1005 falls within 16 ms
                      {MouseEventKind::kMove, 12, 1020},
                      {MouseEventKind::kDown, 7, 1021},
                      {MouseEventKind::kDrag, 13, 1022},  // drags are not throttled
                      {MouseEventKind::kUp, 7, 1023},
                      {MouseEventKind::kWheel, 7, 1030}}));
  EXPECT_EQ(run.events.back().delta_y, -120);
  EXPECT_TRUE(run.events_disconnected);  // recording ended: no more events will come
}

// Recorded events trail the server, so a button already up at the server may still have
// its release on the way: only a button still up at the next check, 100 ms on, is released
// unseen, with an `up` of its own; a release that does come clears the doubt.
TEST(RunX11HookThread, ButtonUpAtTheServerTwiceInARowIsReleasedUnseen) {
  constexpr uint32_t kButton1Down = kXButton1Mask;
  const struct {
    const char* label;
    std::deque<uint32_t> masks;
    std::vector<std::pair<XPointerEvent, uint64_t>> recorded;
    std::vector<MouseEventKind> kinds;
  } cases[] = {
      {"up at two checks",
       {0},
       {{Press(1), 1000}, {Motion(1, 1), 1010}, {Motion(2, 1), 1120}},
       {MouseEventKind::kDown, MouseEventKind::kDrag, MouseEventKind::kUp, MouseEventKind::kMove}},
      {"its release on the way",
       {0},
       {{Press(1), 1000}, {Motion(1, 1), 1010}, {Release(1), 1015}, {Motion(2, 1), 1200}},
       {MouseEventKind::kDown, MouseEventKind::kDrag, MouseEventKind::kUp, MouseEventKind::kMove}},
      {"down again at the second check",
       {0, kButton1Down},
       {{Press(1), 1000}, {Motion(1, 1), 1010}, {Motion(2, 1), 1120}, {Motion(3, 1), 1240}},
       {MouseEventKind::kDown, MouseEventKind::kDrag, MouseEventKind::kDrag,
        MouseEventKind::kDrag}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeX11 x11;
    x11.masks = c.masks;
    x11.recorded = c.recorded;
    const Recorded run = RunThread(x11);
    std::vector<MouseEventKind> kinds;
    for (const MouseEvent& e : run.events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

// The watchdog's new hook on X11: recording disabled and started again with a new context;
// if none can be made, the relay ends with hook_lost.
TEST(RunX11HookThread, WatchdogsRequestRecordsAfreshOrEndsWithHookLost) {
  for (const bool creates_again : {true, false}) {
    SCOPED_TRACE(creates_again);
    FakeX11 x11;
    X11HookKeeper keeper(x11);
    EXPECT_FALSE(keeper.Installed());
    x11.creates = {true, creates_again};
    x11.recorded = {{Motion(1, 1), 1000}};
    x11.during_recording = [&] {
      EXPECT_TRUE(keeper.Installed());
      keeper.RequestReinstall();
      x11.recorded = {{Motion(2, 2), 1100}};  // what the second recording sees
    };
    const Recorded run = RunThread(x11);
    EXPECT_FALSE(keeper.Installed());
    std::vector<std::string> expected{"XSetIOErrorHandler",    "XSetErrorHandler",
                                      "XOpenDisplay",          "XRecordQueryVersion",
                                      "XRecordCreateContext",  "XRecordEnableContext",
                                      "XRecordDisableContext", "XRecordCreateContext"};
    if (creates_again) expected.push_back("XRecordEnableContext");
    EXPECT_EQ(x11.calls, expected);
    ASSERT_EQ(run.control.size(), creates_again ? 1u : 2u);
    if (creates_again) {
      ASSERT_EQ(run.events.size(), 2u);
      EXPECT_EQ(run.events[1].x, 2.0);
      EXPECT_TRUE(run.events_disconnected);
    } else {
      const auto& error = std::get<ControlError>(run.control[1]);
      EXPECT_EQ(error.code, "hook_lost");
      EXPECT_EQ(error.message, "recording stopped and XRecordCreateContext failed on :5");
      EXPECT_FALSE(run.events_disconnected);
    }
  }
}

}  // namespace
}  // namespace pointer_relay
