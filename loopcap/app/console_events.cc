#include "app/console_events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "ports/running.h"

namespace loopcap {
namespace {

constexpr uint32_t kCtrlCEvent = 0;
constexpr uint32_t kCtrlBreakEvent = 1;
constexpr uint32_t kCtrlCloseEvent = 2;
constexpr uint32_t kCtrlLogoffEvent = 5;
constexpr uint32_t kCtrlShutdownEvent = 6;

// How often a waiting routine looks at the clock.
constexpr auto kClockCheckInterval = std::chrono::milliseconds(10);

// The routine runs on a thread of the system's; it shares only this with the run.
struct RunState {
  std::mutex mutex;
  std::condition_variable finished;
  ProcessPort* process = nullptr;
  PerformanceCounterPort* clock = nullptr;
  std::optional<int> exit_code;
  // Routines between seeing the run and being done with its ports.
  int waiting = 0;
  std::condition_variable released;
};

RunState& State() {
  static RunState state;
  return state;
}

void WaitForExitCode(RunState& state, std::unique_lock<std::mutex>& lock) {
  const uint64_t start_ns = MonotonicNowNs(*state.clock);
  while (!state.exit_code) {
    if (MonotonicNowNs(*state.clock) - start_ns >= kConsoleEndWaitMs * 1'000'000) return;
    state.finished.wait_for(lock, kClockCheckInterval);
  }
  // Returning would let the system end the process with a status of its own.
  state.process->ExitProcess(static_cast<uint32_t>(*state.exit_code));
}

void AwaitOrderlyStop() {
  RunState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.process == nullptr) return;
  ++state.waiting;
  WaitForExitCode(state, lock);
  --state.waiting;
  state.released.notify_all();
}

}  // namespace

bool OnConsoleControl(uint32_t control_type) {
  switch (control_type) {
    case kCtrlCEvent:
    case kCtrlBreakEvent:
      g_running.exchange(false);
      return true;
    case kCtrlCloseEvent:
    case kCtrlLogoffEvent:
    case kCtrlShutdownEvent:
      g_running.exchange(false);
      AwaitOrderlyStop();
      return true;
    default:
      return false;
  }
}

ConsoleRun::ConsoleRun(ProcessPort& process, PerformanceCounterPort& clock) {
  RunState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.process = &process;
  state.clock = &clock;
  state.exit_code.reset();
}

ConsoleRun::~ConsoleRun() {
  RunState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  // A routine that saw this run finish is ending the process through its ports.
  state.released.wait(lock, [&] { return state.waiting == 0; });
  state.process = nullptr;
  state.clock = nullptr;
}

void ConsoleRun::Finish(int exit_code) {
  RunState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.exit_code = exit_code;
  state.finished.notify_all();
}

}  // namespace loopcap
