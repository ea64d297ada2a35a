// The hook thread and the hook procedure.
//
// The system calls the low-level mouse hook synchronously for every mouse input of the
// desktop, on the thread that installed it, from inside that thread's GetMessageW. A slow
// hook makes the whole desktop's pointer lag, so the procedure allocates nothing, does no
// I/O and never waits: it classifies, stamps, offers the event to the bounded queue and
// passes the message on unchanged. The procedure has no context argument, so its state is
// process-wide and written only on the hook thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/hook_watchdog.h"
#include "core/protocol.h"
#include "core/queues.h"
#include "ports/ports.h"

namespace pointer_relay {

// Offers each event to the EventQueue; counts the ones that find it full.
class EventCallback {
 public:
  EventCallback(EventQueue::Producer producer, std::shared_ptr<DroppedEventCounter> dropped)
      : producer_(std::move(producer)), dropped_(std::move(dropped)) {}
  void operator()(const MouseEvent& event);

 private:
  EventQueue::Producer producer_;
  std::shared_ptr<DroppedEventCounter> dropped_;
};

// A slot filled once, before the hook is installed, and read by every hook call.
class EventSinkSlot {
 public:
  // False (and callback discarded) when the slot is already filled.
  bool Fill(EventCallback callback);
  // Calls the callback if the slot is filled; returns whether it did.
  bool Offer(const MouseEvent& event);
  // Empties the slot, releasing the queue producer it holds.
  void Clear();

 private:
  std::mutex mutex_;
  std::optional<EventCallback> callback_;
};

extern EventSinkSlot g_event_sink;
extern std::atomic<uint64_t> g_held_buttons;
extern uint64_t g_move_interval_ms;
extern uint64_t g_last_move_ms;
extern uint64_t g_last_reconcile_ms;
// The calls the hook procedure makes; set by RunHookThread before the hook is installed.
extern HookPlatform* g_hook_platform;

// Mouse message identifiers the procedure classifies.
inline constexpr uintptr_t kWmMouseMove = 0x0200;
inline constexpr uintptr_t kWmLButtonDown = 0x0201;
inline constexpr uintptr_t kWmLButtonUp = 0x0202;
inline constexpr uintptr_t kWmLButtonDblClk = 0x0203;
inline constexpr uintptr_t kWmRButtonDown = 0x0204;
inline constexpr uintptr_t kWmRButtonUp = 0x0205;
inline constexpr uintptr_t kWmRButtonDblClk = 0x0206;
inline constexpr uintptr_t kWmMButtonDown = 0x0207;
inline constexpr uintptr_t kWmMButtonUp = 0x0208;
inline constexpr uintptr_t kWmMButtonDblClk = 0x0209;
inline constexpr uintptr_t kWmMouseWheel = 0x020A;
inline constexpr uintptr_t kWmXButtonDown = 0x020B;
inline constexpr uintptr_t kWmXButtonUp = 0x020C;
inline constexpr uintptr_t kWmXButtonDblClk = 0x020D;
inline constexpr uintptr_t kWmMouseHWheel = 0x020E;
inline constexpr int kHcAction = 0;
// WM_APP + 1, posted to the hook thread: install the hook again.
inline constexpr uint32_t kWmReinstallHook = 0x8001;

inline constexpr uint64_t kFileTimeTicksAtUnixEpoch = 116444736000000000ull;

// How often, at most, moves check held buttons against the system's button state.
inline constexpr uint64_t kReconcileIntervalMs = 100;

// Whole milliseconds since 1970 of a FILETIME tick count; 0 before 1970.
uint64_t FileTimeToUnixMs(uint64_t ticks);

// What a message becomes, before timestamps and throttling. Updates held when the
// message presses or releases a button.
struct Classified {
  MouseEventKind kind;
  int32_t button;
  int64_t delta_x;
  int64_t delta_y;
};
std::optional<Classified> ClassifyMouseMessage(uintptr_t wparam, uint32_t mouse_data,
                                               std::atomic<uint64_t>& held);

// What every pointer source shares, on its hook thread.
bool AnyButtonHeld();
// Whether the system says button (0 to 4) is down.
using ButtonDownQuery = bool (*)(int32_t button, void* context);
// While buttons are held, at most every kReconcileIntervalMs: a held button the system says
// is up is released with an `up` event at (x, y).
void ReconcileHeldButtons(int32_t x, int32_t y, uint64_t ts_ms, ButtonDownQuery is_down,
                          void* context);
// Throttles moves to the move interval and offers the event.
void OfferClassified(const Classified& classified, int32_t x, int32_t y, uint64_t ts_ms);

// The procedure registered with SetWindowsHookExW.
intptr_t MouseHookProc(int code, uintptr_t wparam, intptr_t lparam);

// The hook thread's id once the hook is installed, 0 before and after.
extern std::atomic<uint32_t> g_hook_thread_id;

// Body of the hook thread: installs the hook, reports Ready or Error on the control
// queue and runs the message loop. A posted kWmReinstallHook installs a new hook and then
// removes the old one; if the new one is refused, a hook_lost Error ends the relay. When the loop
// ends, the hook is removed and the event producer released, so the main loop learns that no more
// mouse events will come.
void RunHookThread(uint64_t move_interval_ms, EventQueue::Producer events,
                   ControlQueue::Producer control, std::shared_ptr<DroppedEventCounter> dropped,
                   HookPlatform& platform);

// The watchdog's view of the Windows hook: GetCursorPos, and a message to the hook thread.
class Win32HookKeeper final : public HookKeeper {
 public:
  explicit Win32HookKeeper(HookPlatform& platform) : platform_(platform) {}
  bool Installed() override;
  std::optional<PointerPosition> PointerNow() override;
  void RequestReinstall() override;

 private:
  HookPlatform& platform_;
};

}  // namespace pointer_relay
