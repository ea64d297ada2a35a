#include "app/capture_session.h"

#include <vector>

#include "app/running.h"
#include "diag/classify.h"

namespace loopcap {
namespace {

// What a capture thread reports when the run was stopped before it could open its endpoint.
bool NeverConnected(const DiagnosticError& result) {
  return result.code == DiagnosticCode::kCaptureFailed && result.stage == ErrorStage::kStart &&
         result.operation == nullptr;
}

}  // namespace

std::vector<CaptureSource> SelectedSources(StreamSelection stream) {
  std::vector<CaptureSource> sources;
  if (stream != StreamSelection::kMic) sources.push_back(CaptureSource::kSystem);
  if (stream != StreamSelection::kSystem) sources.push_back(CaptureSource::kMic);
  return sources;
}

std::optional<DiagnosticError> ChooseStartupFailure(std::vector<CaptureThreadHandle>& handles) {
  // The first failure in start order is reported, except that a thread which never got to
  // connect because another one had already failed and stopped the run does not hide the
  // failure that stopped it.
  std::optional<DiagnosticError> failure;
  std::optional<DiagnosticError> never_connected;
  for (auto& handle : handles) {
    const DiagnosticError result = handle.startup.get();
    if (result.code == DiagnosticCode::kNone || failure) continue;
    if (NeverConnected(result)) {
      if (!never_connected) never_connected = result;
    } else {
      failure = result;
    }
  }
  return failure ? failure : never_connected;
}

void StopAndJoin(std::vector<CaptureThreadHandle>& handles) {
  g_running.exchange(false);
  for (auto& handle : handles) {
    if (handle.thread.joinable()) handle.thread.join();
  }
}

void ShutDownMedia(bool com_initialised, AudioPlatform& platform) {
  platform.MFShutdown();
  if (com_initialised) platform.CoUninitialize();
}

int RunCaptureSession(const CaptureOptions& options, OutputSink& sink, bool com_initialised,
                      const CaptureServices& services) {
  FrameQueue<AudioFrame> queue(FrameQueueCap<AudioFrame>());
  std::atomic<uint32_t> active_threads{0};
  FirstErrorSlot first_error;
  std::optional<DiagnosticError> write_error;
  std::vector<CaptureThreadHandle> handles;
  const std::optional<DiagnosticError> startup_failure = StartCaptures(
      SelectedSources(options.stream), queue, active_threads, first_error, services, handles);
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
  return FinishSession(sink, handles, queue, first_error, write_error, com_initialised, services);
}

}  // namespace loopcap
