#include "core/x11_hook.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/hook_watchdog.h"

namespace pointer_relay {
namespace {

constexpr int64_t kWheelStep = 120;

std::optional<int32_t> ButtonOf(uint8_t x_button) {
  switch (x_button) {
    case 1:
      return 0;
    case 3:
      return 1;
    case 2:
      return 2;
    case 8:
      return 3;
    case 9:
      return 4;
    default:
      return std::nullopt;
  }
}

// Held buttons the server said were up at the last check. Recorded events arrive after the
// server has handled them, so a button may already be up at the server while its release
// is still on its way: only a button still up at the next check, at least 100 ms on, by
// which time its release would have come, is taken as released unseen. Hook thread only.
uint64_t g_suspected_up = 0;

// X numbers the buttons from 1, with bits 8 to 12 of the pointer mask for buttons 1 to 5.
bool MaskSaysDown(int32_t button, void* platform) {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t mask = 0;
  // An unanswered query keeps the button held: a failed call is no sign of a release.
  if (!static_cast<X11HookPlatform*>(platform)->XQueryPointer(&x, &y, &mask)) return true;
  constexpr uint8_t kXButtonOf[] = {1, 3, 2, 8, 9};
  const uint8_t x_button = kXButtonOf[button];
  // The core mask has no bits for buttons 8 and 9: trust the events for those.
  if (x_button > 5) return true;
  const uint64_t bit = uint64_t{1} << button;
  if ((mask & (kXButton1Mask << (x_button - 1))) != 0) {
    g_suspected_up &= ~bit;
    return true;
  }
  if ((g_suspected_up & bit) != 0) {
    g_suspected_up &= ~bit;
    return false;
  }
  g_suspected_up |= bit;
  return true;
}

std::atomic<bool> g_recording{false};
std::atomic<bool> g_rerecord_requested{false};

void OnRecordedEvent(const XPointerEvent& event, void* context) {
  auto& platform = *static_cast<X11HookPlatform*>(context);
  g_hook_calls.fetch_add(1, std::memory_order_relaxed);
  const uint64_t ts_ms = platform.ClockGettimeRealtime() / 1'000'000;
  if (event.type == kXMotionNotify && AnyButtonHeld()) {
    ReconcileHeldButtons(event.root_x, event.root_y, ts_ms, &MaskSaysDown, &platform);
  }
  if (const std::optional<Classified> classified = ClassifyXEvent(event, g_held_buttons)) {
    if (classified->kind == MouseEventKind::kDown || classified->kind == MouseEventKind::kUp) {
      g_suspected_up &= ~(uint64_t{1} << classified->button);
    }
    OfferClassified(*classified, event.root_x, event.root_y, ts_ms);
  }
}

}  // namespace

std::optional<Classified> ClassifyXEvent(const XPointerEvent& event, std::atomic<uint64_t>& held) {
  switch (event.type) {
    case kXMotionNotify:
      return ClassifyMouseMessage(kWmMouseMove, 0, held);
    case kXButtonPress:
      switch (event.detail) {
        case 4:
          return Classified{MouseEventKind::kWheel, 0, 0, kWheelStep};
        case 5:
          return Classified{MouseEventKind::kWheel, 0, 0, -kWheelStep};
        case 6:
          return Classified{MouseEventKind::kWheel, 0, -kWheelStep, 0};
        case 7:
          return Classified{MouseEventKind::kWheel, 0, kWheelStep, 0};
        default:
          break;
      }
      if (const std::optional<int32_t> button = ButtonOf(event.detail)) {
        held.fetch_or(uint64_t{1} << *button);
        return Classified{MouseEventKind::kDown, *button, 0, 0};
      }
      return std::nullopt;
    case kXButtonRelease:
      if (const std::optional<int32_t> button = ButtonOf(event.detail)) {
        held.fetch_and(~(uint64_t{1} << *button));
        return Classified{MouseEventKind::kUp, *button, 0, 0};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

// A display that goes away (the server ended or the connection broke) is noticed by whichever
// thread uses a connection next, inside Xlib. It ends the relay in order: the error goes to
// the main thread, which writes the one error line and ends the process; the thread that
// noticed waits for that, since Xlib would end the process itself (with its own message and
// no protocol line) if the handler returned.
struct DisplayLost {
  std::optional<ControlQueue::Producer> control;
  std::string display;
  std::atomic<bool> reported{false};
};
DisplayLost g_display_lost;

[[noreturn]] void OnDisplayLost(void* context) {
  auto& lost = *static_cast<DisplayLost*>(context);
  if (!lost.reported.exchange(true) && lost.control) {
    (void)lost.control->Put(
        ControlError{"hook_disconnected", "lost the connection to X display " + lost.display});
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void InstallDisplayLostHandler(X11HookPlatform& platform, const ControlQueue::Producer& control,
                               const std::string& display) {
  g_display_lost.control.emplace(control);
  g_display_lost.display = display;
  platform.XSetIOErrorHandler(&OnDisplayLost, &g_display_lost);
  platform.XSetErrorHandler();
}

}  // namespace

void RunX11HookThread(uint64_t move_interval_ms, EventQueue::Producer events,
                      ControlQueue::Producer control, std::shared_ptr<DroppedEventCounter> dropped,
                      X11HookPlatform& platform) {
  g_event_sink.Fill(EventCallback(std::move(events), std::move(dropped)));
  g_move_interval_ms = move_interval_ms;

  // As on Windows, the event producer stays in the slot after a failed start, so the main
  // loop takes the Error before it could see the event queue lose its producer.
  const std::string display = platform.DisplayName();
  InstallDisplayLostHandler(platform, control, display);
  if (display.empty()) {
    (void)control.Put(ControlError{
        "install_failed",
        "no X display: DISPLAY is not set (a Wayland session needs Xwayland for pointer-relay)"});
    return;
  }
  if (!platform.XOpenDisplay()) {
    (void)control.Put(ControlError{"install_failed", "cannot open X display " + display});
    return;
  }
  if (!platform.XRecordQueryVersion()) {
    (void)control.Put(
        ControlError{"install_failed", "X display " + display + " has no RECORD extension"});
    return;
  }
  if (!platform.XRecordCreateContext()) {
    (void)control.Put(ControlError{"install_failed", "XRecordCreateContext failed on " + display});
    return;
  }
  (void)control.Put(ControlReady{});
  g_recording.store(true);
  for (;;) {
    (void)platform.XRecordEnableContext(&OnRecordedEvent, &platform);
    if (!g_rerecord_requested.exchange(false)) break;
    // The watchdog disabled the context to have a new one: one data connection records one
    // context at a time, so the events of the moment between the two are not seen.
    if (!platform.XRecordCreateContext()) {
      g_recording.store(false);
      (void)control.Put(ControlError{
          "hook_lost", "recording stopped and XRecordCreateContext failed on " + display});
      return;
    }
  }
  g_recording.store(false);
  // Recording has ended: release the event producer so the main loop reports the loss.
  g_event_sink.Clear();
}

bool X11HookKeeper::Installed() { return g_recording.load(); }

std::optional<PointerPosition> X11HookKeeper::PointerNow() {
  PointerPosition position;
  uint32_t mask = 0;
  if (!platform_.XQueryPointer(&position.x, &position.y, &mask)) return std::nullopt;
  return position;
}

void X11HookKeeper::RequestReinstall() {
  g_rerecord_requested.store(true);
  if (!platform_.XRecordDisableContext()) g_rerecord_requested.store(false);
}

}  // namespace pointer_relay
