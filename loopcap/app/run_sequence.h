// The top of loopcap: the fixed order in which it brings up the platform, checks the
// endpoints, opens the output, runs a session and turns the outcome into an exit code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/command_line.h"
#include "app/console_events.h"
#include "capture/capture_thread.h"
#include "diag/audio_backend.h"
#include "output/frame_writer.h"
#include "ports/audio_processing_port.h"
#include "ports/process_port.h"
#include "session/session_steps.h"

namespace loopcap {

struct LoopcapPlatform {
  ProcessPort* process = nullptr;
  OutputPort* output = nullptr;
  CaptureServices capture;
  // The echo canceller's processor for one echo-cancelled session.
  std::function<std::unique_ptr<AudioProcessingPort>()> make_processor;
  // Whose status codes and call names the connections speak.
  const AudioBackend* backend = &WasapiBackend();
  // Whether a "stop" line on standard input stops the run (the programs' own entry points).
  bool stop_on_stdin_line = false;
  // The output's write that never waits, where the platform has one.
  NoWaitOutputPort* no_wait_output = nullptr;
};

inline constexpr uint32_t kNamedPipeWaitMs = 5000;
inline constexpr uint32_t kNamedPipePollMs = 50;

// The named-pipe prefix \\.\pipe\ , matched code unit by code unit.
bool IsNamedPipePath(const std::u16string& path);

// Fills sink for the options; false when the output cannot be opened. A named pipe is given
// up to 5000 ms to appear before the one attempt to open it.
bool OpenOutputSink(const CaptureOptions& options, OutputSink& sink, ProcessPort& process,
                    PerformanceCounterPort& clock);

// The session the options ask for: the streams, system before mic, and the echo mode.
SessionConfig SessionConfigFor(const CaptureOptions& options);

// The whole program after the platform's entry point; returns the exit code (0, 1 or 2).
int RunLoopcap(std::span<const std::u16string> args, LoopcapPlatform& platform);

}  // namespace loopcap
