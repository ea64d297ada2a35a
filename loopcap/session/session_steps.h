// What both sessions share: their configuration, and starting, abandoning and finishing a
// session (capture threads started and joined, the queue's last drop line, the recorded
// failure, RECORDING_STOPPED, Media Foundation and COM shut down).
#pragma once

#include <atomic>
#include <optional>
#include <system_error>
#include <vector>

#include "aec/aec_mode.h"
#include "capture/capture_thread.h"
#include "capture/drop_report.h"
#include "diag/classify.h"
#include "output/frame_writer.h"
#include "ports/running.h"

namespace loopcap {

// The queue holds at most this much audio of every stream while the output is blocked.
inline constexpr uint64_t kFrameQueueCapSeconds = 30;

// What a session records and how, chosen by the program.
struct SessionConfig {
  // The sources of the plain session, system before mic; the echo-cancelled session always
  // records both.
  std::vector<CaptureSource> sources{CaptureSource::kSystem};
  AecMode echo = AecMode::kOff;
  uint64_t queue_cap_seconds = kFrameQueueCapSeconds;
};

template <typename Frame>
constexpr size_t FrameQueueCap(uint64_t cap_seconds = kFrameQueueCapSeconds) {
  return cap_seconds * (1'000'000'000 / FrameForm<Frame>::kDurationNs) * 2;
}

// Waits for every start-up result; the failure to report, if any.
std::optional<DiagnosticError> ChooseStartupFailure(std::vector<CaptureThreadHandle>& handles);

// Starts one capture thread per source, in order, then waits for all of their start-up
// results; returns the failure to report, if any. A thread that cannot be created is one.
template <typename Frame>
std::optional<DiagnosticError> StartCaptures(const std::vector<CaptureSource>& sources,
                                             FrameQueue<Frame>& queue,
                                             std::atomic<uint32_t>& active_threads,
                                             FirstErrorSlot& first_error,
                                             const CaptureServices& services,
                                             std::vector<CaptureThreadHandle>& handles) {
  for (const CaptureSource source : sources) {
    try {
      handles.push_back(
          StartCaptureThread<Frame>(source, queue, active_threads, first_error, services));
    } catch (const std::system_error&) {
      return MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source, true}, ErrorStage::kStart,
                                 "CreateThread");
    }
  }
  return ChooseStartupFailure(handles);
}

// Joins every capture thread, in start order: returns once the run has stopped.
void JoinAll(std::vector<CaptureThreadHandle>& handles);

// Stops the run and joins every capture thread, in start order.
void StopAndJoin(std::vector<CaptureThreadHandle>& handles);

// Stops a session that never started recording: threads stopped and joined, the queue
// closed, the reason printed, Media Foundation and COM shut down.
template <typename Frame>
void AbandonSession(FrameQueue<Frame>& queue, std::vector<CaptureThreadHandle>& handles,
                    const DiagnosticError* failure, bool com_initialised, AudioPlatform& platform);

void ShutDownMedia(bool com_initialised, AudioPlatform& platform);

// After a session's frame loop: the capture threads are stopped and joined (each queues its
// last frames first), then what is queued goes to `handle` while the output takes it.
// Frames the output can no longer take (a write was left behind) are counted lost; after a
// failed write nothing more goes out, as its line said.
template <typename Frame, typename Handle>
void FlushQueueAtStop(FrameQueue<Frame>& queue, std::vector<CaptureThreadHandle>& handles,
                      const OutputSink& sink, const std::optional<DiagnosticError>& write_error,
                      Handle handle) {
  StopAndJoin(handles);
  while (std::optional<Frame> frame = queue.TryPop()) {
    if (write_error) continue;
    if (OutputAbandoned(sink)) {
      queue.CountLost(frame->source);
      continue;
    }
    handle(*frame);
  }
}

// After a session's frame loop and FlushQueueAtStop: waits for the output to take what was
// handed to it, prints what was dropped since the last drop line (by the queue, and by an
// output left behind at the stop), the recorded runtime failure and RECORDING_STOPPED,
// shuts down; returns the exit code.
template <typename Frame>
int FinishSession(OutputSink& sink, std::vector<CaptureThreadHandle>& handles,
                  FrameQueue<Frame>& queue, const FirstErrorSlot& first_error,
                  std::optional<DiagnosticError>& write_error, bool com_initialised,
                  const CaptureServices& services);

}  // namespace loopcap

namespace loopcap {

template <typename Frame>
int FinishSession(OutputSink& sink, std::vector<CaptureThreadHandle>& handles,
                  FrameQueue<Frame>& queue, const FirstErrorSlot& first_error,
                  std::optional<DiagnosticError>& write_error, bool com_initialised,
                  const CaptureServices& services) {
  (void)DrainOutput(sink, write_error);
  StopAndJoin(handles);
  LostMs lost_ms{};
  const PerStream<uint64_t> unwritten = UnwrittenRecords(sink);
  for (size_t i = 0; i < lost_ms.size(); ++i) {
    lost_ms[i] = unwritten[i] * FrameForm<AudioFrame>::kDurationNs / 1'000'000;
  }
  ReportDroppedFrames(queue, MonotonicNowNs(*services.clock), /*final_report=*/true, lost_ms);
  const std::optional<DiagnosticError> runtime_failure = first_error.Get();
  if (runtime_failure) EmitFailure(*runtime_failure);
  EmitCodeLine("RECORDING_STOPPED");
  ShutDownMedia(com_initialised, *services.platform);
  return write_error || runtime_failure ? 1 : 0;
}

template <typename Frame>
void AbandonSession(FrameQueue<Frame>& queue, std::vector<CaptureThreadHandle>& handles,
                    const DiagnosticError* failure, bool com_initialised, AudioPlatform& platform) {
  g_running.exchange(false);
  queue.Close();
  StopAndJoin(handles);
  if (failure != nullptr) EmitFailure(*failure);
  ShutDownMedia(com_initialised, platform);
}

}  // namespace loopcap
