// What loopcap does on a console event. Every one of them asks the run to stop. Windows
// ends the process as soon as the routine returns from a close, logoff or shutdown event,
// so for those the routine also waits, up to kConsoleEndWaitMs, for the run's orderly stop,
// and ends the process with the run's own exit code.
#pragma once

#include <cstdint>

#include "ports/clock_port.h"
#include "ports/process_port.h"

namespace loopcap {

// Well inside the 5 s a console close leaves a process.
inline constexpr uint64_t kConsoleEndWaitMs = 3000;

// Clears g_running for Ctrl-C, Ctrl-Break, close, logoff and shutdown; true for those.
bool OnConsoleControl(uint32_t control_type);

// The run the routine waits for, from construction to destruction: one at a time.
class ConsoleRun {
 public:
  ConsoleRun(ProcessPort& process, PerformanceCounterPort& clock);
  ~ConsoleRun();
  ConsoleRun(const ConsoleRun&) = delete;
  ConsoleRun& operator=(const ConsoleRun&) = delete;

  // The run has stopped with exit_code: a routine waiting for it ends the process.
  void Finish(int exit_code);
};

}  // namespace loopcap
