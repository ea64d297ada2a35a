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

// Stops the run and joins every capture thread, in start order.
void StopAndJoin(std::vector<CaptureThreadHandle>& handles);

// Stops a session that never started recording: threads stopped and joined, the queue
// closed, the reason printed, Media Foundation and COM shut down.
template <typename Frame>
void AbandonSession(FrameQueue<Frame>& queue, std::vector<CaptureThreadHandle>& handles,
                    const DiagnosticError* failure, bool com_initialised, AudioPlatform& platform);

void ShutDownMedia(bool com_initialised, AudioPlatform& platform);

// After a session's frame loop: waits for the output to take what was handed to it, stops
// and joins the threads, prints what the queue dropped since its last line, the recorded
// runtime failure and RECORDING_STOPPED, shuts down; returns the exit code.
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
  ReportDroppedFrames(queue, MonotonicNowNs(*services.clock), /*final_report=*/true);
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
