// The hook thread of the Linux build: the X server's RECORD extension in place of a
// low-level mouse hook, feeding the same classification, throttle and queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/hook_watchdog.h"
#include "core/mouse_hook.h"
#include "core/queues.h"
#include "ports/x11_ports.h"

namespace pointer_relay {

// What a recorded X event becomes: buttons 1, 3, 2 are 0, 1, 2 and 8, 9 are 3, 4;
// buttons 4 and 5 are the vertical wheel (+120 up, -120 down) and 6 and 7 the horizontal
// one (-120 left, +120 right), as WM_MOUSEWHEEL and WM_MOUSEHWHEEL count them on Windows.
// Wheel buttons count on the press only. Updates held as ClassifyMouseMessage does.
std::optional<Classified> ClassifyXEvent(const XPointerEvent& event, std::atomic<uint64_t>& held);

// Body of the hook thread on X11: opens the display, checks for RECORD, reports Ready or
// an install_failed Error on the control queue, then delivers every recorded event until
// recording ends, when the event producer is released as on Windows. Recording disabled
// by X11HookKeeper::RequestReinstall starts again with a new context; if none can be
// created, a hook_lost Error ends the relay.
void RunX11HookThread(uint64_t move_interval_ms, EventQueue::Producer events,
                      ControlQueue::Producer control, std::shared_ptr<DroppedEventCounter> dropped,
                      X11HookPlatform& platform);

// The watchdog's view of the X11 hook: XQueryPointer, and recording started afresh.
class X11HookKeeper final : public HookKeeper {
 public:
  explicit X11HookKeeper(X11HookPlatform& platform) : platform_(platform) {}
  bool Installed() override;
  std::optional<PointerPosition> PointerNow() override;
  void RequestReinstall() override;

 private:
  X11HookPlatform& platform_;
};

}  // namespace pointer_relay
