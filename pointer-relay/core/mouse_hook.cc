#include "core/mouse_hook.h"

#include <string>

#include "core/hook_watchdog.h"

namespace pointer_relay {

EventSinkSlot g_event_sink;
std::atomic<uint64_t> g_held_buttons{0};
uint64_t g_move_interval_ms = 0;
uint64_t g_last_move_ms = 0;
uint64_t g_last_reconcile_ms = 0;
HookPlatform* g_hook_platform = nullptr;
std::atomic<uint32_t> g_hook_thread_id{0};

namespace {

constexpr int32_t kHighestButton = 4;
constexpr uint64_t kButtonBits = (uint64_t{1} << (kHighestButton + 1)) - 1;

int32_t LowestHeldButton(uint64_t held) {
  for (int32_t b = 0; b <= kHighestButton; ++b) {
    if (held & (uint64_t{1} << b)) return b;
  }
  return 0;
}

void Press(std::atomic<uint64_t>& held, int32_t button) {
  if (button <= kHighestButton) held.fetch_or(uint64_t{1} << button);
}

void Release(std::atomic<uint64_t>& held, int32_t button) {
  if (button <= kHighestButton) held.fetch_and(~(uint64_t{1} << button));
}

// VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2: buttons 0 to 4.
constexpr int32_t kButtonVirtualKeys[] = {0x01, 0x02, 0x04, 0x05, 0x06};

bool AsyncKeyDown(int32_t button, void* platform) {
  return (static_cast<uint16_t>(
              static_cast<HookPlatform*>(platform)->GetAsyncKeyState(kButtonVirtualKeys[button])) &
          0x8000u) != 0;
}

}  // namespace

bool AnyButtonHeld() { return (g_held_buttons.load() & kButtonBits) != 0; }

// A button-up the hook never sees (released on the secure desktop, or skipped by the
// system) would leave the button held for good and turn every later move into an
// unthrottled drag. While buttons are held, a move checks them against the system's state
// at most every 100 ms; a button the system says is up is released with an `up` line, as if
// its message had come, so a host that pairs downs with ups does not keep it pressed either.
void ReconcileHeldButtons(int32_t x, int32_t y, uint64_t ts_ms, ButtonDownQuery is_down,
                          void* context) {
  const uint64_t held = g_held_buttons.load() & kButtonBits;
  if (held == 0) return;
  // A clock set back counts as the interval having passed.
  if (g_last_reconcile_ms != 0 && ts_ms >= g_last_reconcile_ms &&
      ts_ms - g_last_reconcile_ms < kReconcileIntervalMs) {
    return;
  }
  g_last_reconcile_ms = ts_ms;
  for (int32_t b = 0; b <= kHighestButton; ++b) {
    if ((held & (uint64_t{1} << b)) == 0) continue;
    if (is_down(b, context)) continue;
    Release(g_held_buttons, b);
    g_event_sink.Offer(MouseEvent{static_cast<double>(x), static_cast<double>(y), 0, 0, ts_ms, b,
                                  MouseEventKind::kUp});
  }
}

void OfferClassified(const Classified& classified, int32_t x, int32_t y, uint64_t ts_ms) {
  if (classified.kind == MouseEventKind::kMove && g_move_interval_ms != 0) {
    // A clock set back counts as no time passed, so moves wait until it catches up.
    const uint64_t elapsed = ts_ms >= g_last_move_ms ? ts_ms - g_last_move_ms : 0;
    if (g_last_move_ms != 0 && elapsed < g_move_interval_ms) return;
    g_last_move_ms = ts_ms;
  }
  g_event_sink.Offer(MouseEvent{static_cast<double>(x), static_cast<double>(y), classified.delta_x,
                                classified.delta_y, ts_ms, classified.button, classified.kind});
}

void EventCallback::operator()(const MouseEvent& event) {
  if (producer_.Put(event) == PutStatus::kFull) dropped_->fetch_add(1);
}

bool EventSinkSlot::Fill(EventCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback_) return false;
  callback_.emplace(std::move(callback));
  return true;
}

bool EventSinkSlot::Offer(const MouseEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!callback_) return false;
  (*callback_)(event);
  return true;
}

void EventSinkSlot::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_.reset();
}

uint64_t FileTimeToUnixMs(uint64_t ticks) {
  if (ticks < kFileTimeTicksAtUnixEpoch) return 0;
  return (ticks - kFileTimeTicksAtUnixEpoch) / 10000u;
}

std::optional<Classified> ClassifyMouseMessage(uintptr_t wparam, uint32_t mouse_data,
                                               std::atomic<uint64_t>& held) {
  const auto hi = static_cast<uint16_t>(mouse_data >> 16);
  const auto wheel_delta = int64_t{static_cast<int16_t>(hi)};
  const int32_t x_button = int32_t{hi} + 2;
  switch (wparam) {
    case kWmMouseMove: {
      const uint64_t pressed = held.load() & kButtonBits;
      if (pressed == 0) return Classified{MouseEventKind::kMove, 0, 0, 0};
      return Classified{MouseEventKind::kDrag, LowestHeldButton(pressed), 0, 0};
    }
    case kWmLButtonDown:
      Press(held, 0);
      return Classified{MouseEventKind::kDown, 0, 0, 0};
    case kWmLButtonUp:
      Release(held, 0);
      return Classified{MouseEventKind::kUp, 0, 0, 0};
    case kWmRButtonDown:
      Press(held, 1);
      return Classified{MouseEventKind::kDown, 1, 0, 0};
    case kWmRButtonUp:
      Release(held, 1);
      return Classified{MouseEventKind::kUp, 1, 0, 0};
    case kWmMButtonDown:
      Press(held, 2);
      return Classified{MouseEventKind::kDown, 2, 0, 0};
    case kWmMButtonUp:
      Release(held, 2);
      return Classified{MouseEventKind::kUp, 2, 0, 0};
    case kWmMouseWheel:
      return Classified{MouseEventKind::kWheel, 0, 0, wheel_delta};
    case kWmXButtonDown:
      Press(held, x_button);
      return Classified{MouseEventKind::kDown, x_button, 0, 0};
    case kWmXButtonUp:
      Release(held, x_button);
      return Classified{MouseEventKind::kUp, x_button, 0, 0};
    case kWmMouseHWheel:
      return Classified{MouseEventKind::kWheel, 0, wheel_delta, 0};
    default:  // double clicks and everything else pass through unreported
      return std::nullopt;
  }
}

intptr_t MouseHookProc(int code, uintptr_t wparam, intptr_t lparam) {
  HookPlatform& platform = *g_hook_platform;
  if (code != kHcAction || lparam == 0) return platform.CallNextHookEx(code, wparam, lparam);
  const auto* record = reinterpret_cast<const LowLevelMouseRecord*>(lparam);
  g_hook_calls.fetch_add(1, std::memory_order_relaxed);
  // One clock read per call: the reconciliation and the event share it.
  const uint64_t ts_ms = FileTimeToUnixMs(platform.GetSystemTimePreciseAsFileTime());
  if (wparam == kWmMouseMove && AnyButtonHeld()) {
    ReconcileHeldButtons(record->x, record->y, ts_ms, &AsyncKeyDown, &platform);
  }
  const std::optional<Classified> classified =
      ClassifyMouseMessage(wparam, record->mouse_data, g_held_buttons);
  if (classified) OfferClassified(*classified, record->x, record->y, ts_ms);
  return platform.CallNextHookEx(code, wparam, lparam);
}

void RunHookThread(uint64_t move_interval_ms, EventQueue::Producer events,
                   ControlQueue::Producer control, std::shared_ptr<DroppedEventCounter> dropped,
                   HookPlatform& platform) {
  g_event_sink.Fill(EventCallback(std::move(events), std::move(dropped)));
  g_move_interval_ms = move_interval_ms;
  g_hook_platform = &platform;

  platform.PeekMessageW();
  const ModuleHandle module = platform.GetModuleHandleW();
  HookHandle hook = platform.SetWindowsHookExW(&MouseHookProc, module);
  if (hook == 0) {
    const uint32_t error = platform.GetLastError();
    (void)control.Put(
        ControlError{"install_failed",
                     "SetWindowsHookExW(WH_MOUSE_LL) failed with error " + std::to_string(error)});
    // The event producer stays in the slot: were it released here, the main loop could see
    // the event queue lose its producer before it takes this Error.
    return;
  }
  (void)control.Put(ControlReady{});
  g_hook_thread_id.store(platform.GetCurrentThreadId());

  PlatformMessage message;
  while (platform.GetMessageW(&message) > 0) {
    if (message.message == kWmReinstallHook && message.window == 0) {
      // The new hook first, then the old one away: no input falls between the two.
      const HookHandle fresh = platform.SetWindowsHookExW(&MouseHookProc, module);
      if (fresh == 0) {
        const uint32_t error = platform.GetLastError();
        (void)control.Put(ControlError{
            "hook_lost",
            "the mouse hook was removed by the system and SetWindowsHookExW(WH_MOUSE_LL) "
            "failed with error " +
                std::to_string(error)});
        // As after a refused install, the event producer stays for the error to go first.
        g_hook_thread_id.store(0);
        platform.UnhookWindowsHookEx(hook);
        return;
      }
      platform.UnhookWindowsHookEx(hook);
      hook = fresh;
      continue;
    }
    platform.TranslateMessage(message);
    platform.DispatchMessageW(message);
  }
  g_hook_thread_id.store(0);
  platform.UnhookWindowsHookEx(hook);
  // Nothing will call the procedure any more: release the event producer so the main
  // loop reports the loss instead of sending heartbeats for a relay that relays nothing.
  g_event_sink.Clear();
}

bool Win32HookKeeper::Installed() { return g_hook_thread_id.load() != 0; }

std::optional<PointerPosition> Win32HookKeeper::PointerNow() {
  PointerPosition position;
  if (!platform_.GetCursorPos(&position.x, &position.y)) return std::nullopt;
  return position;
}

void Win32HookKeeper::RequestReinstall() {
  if (const uint32_t thread = g_hook_thread_id.load()) {
    (void)platform_.PostThreadMessageW(thread, static_cast<uint32_t>(kWmReinstallHook));
  }
}

}  // namespace pointer_relay
