#include "core/main_loop.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/mouse_hook.h"
#include "core/options.h"
#include "core/protocol.h"
#include "core/std_streams.h"
#include "core/x11_hook.h"

namespace pointer_relay {
namespace {

constexpr uint64_t kNanosPerSecond = 1000000000u;

class ExitOnConsoleControl final : public ConsoleControlHandler {
 public:
  void OnConsoleControl(uint32_t) override { EndProcess(*process, 0); }

  std::atomic<ProcessPlatform*> process{nullptr};
};

[[noreturn]] void FailStartup(ProcessPlatform& process, const std::string& text) {
  (void)WriteAll(process, StdStream::kError, text);
  EndProcess(process, 1);
}

[[noreturn]] void WriteErrorAndExit(ProcessPlatform& process, std::string_view code,
                                    std::string message) {
  WriteLine(ErrorLine{code, std::move(message)}, process);
  EndProcess(process, 1);
}

template <typename Body>
void StartDetachedThread(ProcessPlatform& process, const char* name, Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    FailStartup(process,
                std::string("failed to start the ") + name + " thread: " + error.what() + "\n");
  }
}

// The keeper lives as long as the process, as the thread does.
void StartWatchdog(ProcessPlatform& process, ClockPlatform& clock, HookKeeper& keeper) {
  StartDetachedThread(process, "watchdog",
                      [&process, &clock, &keeper] { RunWatchdogThread(keeper, clock, process); });
}

}  // namespace

void InstallInterruptHandler(ProcessPlatform& process) {
  // Lives as long as the process: the console may call it at any moment until the end.
  static ExitOnConsoleControl handler;
  handler.process = &process;
  if (process.SetConsoleCtrlHandler(&handler) != 0) {
    (void)WriteAll(process, StdStream::kError,
                   "failed to install signal handler: Ctrl-C error: Unexpected system error\n");
  }
}

void RunHeartbeatThread(uint64_t period_ms, ControlQueue::Producer control,
                        std::shared_ptr<DroppedEventCounter> dropped, ClockPlatform& clock) {
  const uint64_t start_ns = clock.MonotonicNowNs();
  for (uint64_t seq = 1;; ++seq) {
    clock.Sleep(period_ms);
    const uint64_t now_ns = clock.MonotonicNowNs();
    const uint64_t elapsed_ns = now_ns >= start_ns ? now_ns - start_ns : 0;
    const Uptime uptime{elapsed_ns / kNanosPerSecond,
                        static_cast<uint32_t>(elapsed_ns % kNanosPerSecond)};
    if (!control.Put(ControlHeartbeat{seq, dropped->load(), uptime})) return;
  }
}

void RunMainLoop(ControlQueue::Consumer& control, EventQueue::Consumer& events,
                 ProcessPlatform& process, std::string_view platform_name) {
  bool ready = false;
  bool events_gone = false;
  // Events that arrive between the hook's installation and the ready line are held back,
  // so the host always sees the ready line first.
  std::vector<MouseEvent> early_events;
  for (;;) {
    ControlMessage message;
    switch (control.TryTake(&message)) {
      case TakeStatus::kMessage:
        if (std::holds_alternative<ControlReady>(message)) {
          WriteLine(ReadyLine{.platform = platform_name, .pid = process.GetCurrentProcessId()},
                    process);
          ready = true;
          for (const MouseEvent& event : early_events) WriteLine(MouseLine{event}, process);
          early_events = {};
        } else if (const auto* beat = std::get_if<ControlHeartbeat>(&message)) {
          if (ready) {
            WriteLine(HeartbeatLine{beat->seq, UptimeMs(beat->uptime), beat->dropped_events},
                      process);
          }
        } else {
          auto& error = std::get<ControlError>(message);
          WriteErrorAndExit(process, error.code, std::move(error.message));
        }
        continue;
      case TakeStatus::kDisconnected:
        WriteErrorAndExit(process, "control_disconnected", "control channel disconnected");
      case TakeStatus::kEmpty:
        break;
    }
    MouseEvent event;
    switch (events.TakeFor(kEventWaitSliceMs, &event)) {
      case EventTakeStatus::kEvent:
        if (ready) {
          WriteLine(MouseLine{event}, process);
        } else {
          early_events.push_back(event);
        }
        break;
      case EventTakeStatus::kTimedOut:
        break;
      case EventTakeStatus::kDisconnected:
        // The hook thread may have put its last control message just before it let go of
        // the event queue; that message says more than the disconnection, so look once more.
        if (!events_gone) {
          events_gone = true;
          break;
        }
        WriteErrorAndExit(process, "hook_disconnected", "mouse hook thread exited");
    }
  }
}

void RunPointerRelay(std::span<const std::u16string> args, RelayPlatforms platforms) {
  ProcessPlatform& process = platforms.process;
  const ReporterOptions options = ParseOptions(args, process);
  InstallInterruptHandler(process);

  auto dropped = std::make_shared<DroppedEventCounter>(0);
  auto [control_producer, control_consumer] = ControlQueue::Create();
  auto event_queue = EventQueue::Create(options.event_queue_capacity);
  if (!event_queue) {
    FailStartup(process, "cannot reserve an event queue of " +
                             std::to_string(options.event_queue_capacity) + " events\n");
  }
  auto& [event_producer, event_consumer] = *event_queue;

  StartDetachedThread(process, "heartbeat",
                      [period = EffectiveHeartbeatMs(options), control = control_producer, dropped,
                       &clock = platforms.clock]() mutable {
                        RunHeartbeatThread(period, std::move(control), std::move(dropped), clock);
                      });
  if (platforms.x11 != nullptr) {
    static X11HookKeeper keeper(*platforms.x11);
    StartWatchdog(process, platforms.clock, keeper);
    StartDetachedThread(
        process, "hook",
        [interval = options.move_interval_ms, events = std::move(event_producer),
         control = std::move(control_producer), dropped, x11 = platforms.x11]() mutable {
          RunX11HookThread(interval, std::move(events), std::move(control), std::move(dropped),
                           *x11);
        });
    RunMainLoop(control_consumer, event_consumer, process, kReporterPlatformLinux);
  }
  static Win32HookKeeper keeper(*platforms.hook);
  StartWatchdog(process, platforms.clock, keeper);
  StartDetachedThread(
      process, "hook",
      [interval = options.move_interval_ms, events = std::move(event_producer),
       control = std::move(control_producer), dropped, hook = platforms.hook]() mutable {
        RunHookThread(interval, std::move(events), std::move(control), std::move(dropped), *hook);
      });
  RunMainLoop(control_consumer, event_consumer, process);
}

}  // namespace pointer_relay
