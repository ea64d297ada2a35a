// The plain capture session: one stream, or both side by side without echo cancellation.
// It starts one capture thread per source, announces the recording once all of them
// stream, has the writer thread take frames from the queue to the output until the run
// stops, and reports.
#pragma once

#include "capture/capture_thread.h"
#include "output/frame_writer.h"
#include "session/session_steps.h"

namespace loopcap {

// Returns the exit code, 0 or 1. Shuts Media Foundation down and, when com_initialised,
// COM, before it returns.
int RunCaptureSession(const SessionConfig& config, OutputSink& sink, bool com_initialised,
                      const CaptureServices& services);

}  // namespace loopcap
