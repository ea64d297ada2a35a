// The spine of pointer-relay: start-up after the command line is accepted, the heartbeat
// thread, and the main loop, the only writer of standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/protocol.h"
#include "core/queues.h"
#include "ports/ports.h"
#include "ports/x11_ports.h"

namespace pointer_relay {

// Waiting slice of the main loop: the longest a control message waits when no mouse
// events arrive.
inline constexpr uint64_t kEventWaitSliceMs = 50;

// Runs every console control event's handler on an ordinary thread; the handler ends the
// process with status 0. Warns on standard error when the console refuses.
void InstallInterruptHandler(ProcessPlatform& process);

// Sends a heartbeat after every full period until the control queue refuses one.
void RunHeartbeatThread(uint64_t period_ms, ControlQueue::Producer control,
                        std::shared_ptr<DroppedEventCounter> dropped, ClockPlatform& clock);

// Writes every line, in the order the queues deliver them; ends the process itself. The
// ready line names platform_name.
[[noreturn]] void RunMainLoop(ControlQueue::Consumer& control, EventQueue::Consumer& events,
                              ProcessPlatform& process,
                              std::string_view platform_name = kReporterPlatform);

// The process, the clock, and one source of pointer input: a low-level mouse hook on
// Windows, X11's RECORD extension on Linux.
struct RelayPlatforms {
  ProcessPlatform& process;
  ClockPlatform& clock;
  HookPlatform* hook = nullptr;
  X11HookPlatform* x11 = nullptr;
};

// The whole program after the platform's entry point; never returns.
[[noreturn]] void RunPointerRelay(std::span<const std::u16string> args, RelayPlatforms platforms);

}  // namespace pointer_relay
