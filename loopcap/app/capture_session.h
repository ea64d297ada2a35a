// The plain capture session: one stream, or both side by side without echo cancellation.
// It starts one capture thread per source, announces the recording once all of them
// stream, moves frames from the queue to the output until told to stop, and reports.
#pragma once

#include <optional>
#include <vector>

#include "app/command_line.h"
#include "capture/capture_thread.h"
#include "output/frame_writer.h"

namespace loopcap {

// The queue holds at most this much audio of every stream while the output is blocked.
inline constexpr uint64_t kFrameQueueCapSeconds = 30;

template <typename Frame>
constexpr size_t FrameQueueCap() {
  return kFrameQueueCapSeconds * (1'000'000'000 / FrameForm<Frame>::kDurationNs) * 2;
}

// Waits for every start-up result; the failure to report, if any.
std::optional<DiagnosticError> ChooseStartupFailure(std::vector<CaptureThreadHandle>& handles);

// Returns the exit code, 0 or 1. Shuts Media Foundation down and, when com_initialised,
// COM, before it returns.
int RunCaptureSession(const CaptureOptions& options, OutputSink& sink, bool com_initialised,
                      const CaptureServices& services);

}  // namespace loopcap
