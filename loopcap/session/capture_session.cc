#include "session/capture_session.h"

#include "ports/running.h"

namespace loopcap {

int RunCaptureSession(const SessionConfig& config, OutputSink& sink, bool com_initialised,
                      const CaptureServices& services) {
  FrameQueue<AudioFrame> queue(FrameQueueCap<AudioFrame>(config.queue_cap_seconds));
  std::atomic<uint32_t> active_threads{0};
  FirstErrorSlot first_error;
  std::optional<DiagnosticError> write_error;
  std::vector<CaptureThreadHandle> handles;
  const std::optional<DiagnosticError> startup_failure =
      StartCaptures(config.sources, queue, active_threads, first_error, services, handles);
  if (startup_failure) {
    AbandonSession(queue, handles, &*startup_failure, com_initialised, *services.platform);
    return 1;
  }

  EmitCodeLine("RECORDING_STARTED");
  while (g_running.load()) {
    std::optional<AudioFrame> frame = queue.Pop();
    if (!frame) break;
    if (!WriteAudioFrame(sink, *frame, write_error)) break;
  }
  FlushQueueAtStop(queue, handles, sink, write_error, [&](const AudioFrame& frame) {
    (void)WriteAudioFrame(sink, frame, write_error);
  });
  return FinishSession(sink, handles, queue, first_error, write_error, com_initialised, services);
}

}  // namespace loopcap
