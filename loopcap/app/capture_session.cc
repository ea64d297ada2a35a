#include "app/capture_session.h"

#include <system_error>
#include <vector>

#include "app/running.h"
#include "diag/classify.h"

namespace loopcap {
namespace {

void ShutDown(bool com_initialised, AudioPlatform& platform) {
  platform.MFShutdown();
  if (com_initialised) platform.CoUninitialize();
}

// What a capture thread reports when the run was stopped before it could open its endpoint.
bool NeverConnected(const DiagnosticError& result) {
  return result.code == DiagnosticCode::kCaptureFailed && result.stage == ErrorStage::kStart &&
         result.operation == nullptr;
}

}  // namespace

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

namespace {

void JoinAll(std::vector<CaptureThreadHandle>& handles) {
  for (auto& handle : handles) {
    if (handle.thread.joinable()) handle.thread.join();
  }
}

}  // namespace

int RunCaptureSession(const CaptureOptions& options, OutputSink& sink, bool com_initialised,
                      const CaptureServices& services) {
  FrameQueue<AudioFrame> queue(FrameQueueCap<AudioFrame>());
  std::atomic<uint32_t> active_threads{0};
  FirstErrorSlot first_error;
  std::optional<DiagnosticError> write_error;
  std::vector<CaptureThreadHandle> handles;
  std::optional<DiagnosticError> startup_failure;

  std::vector<CaptureSource> sources;
  if (options.stream != StreamSelection::kMic) sources.push_back(CaptureSource::kSystem);
  if (options.stream != StreamSelection::kSystem) sources.push_back(CaptureSource::kMic);
  for (const CaptureSource source : sources) {
    try {
      handles.push_back(
          StartCaptureThread<AudioFrame>(source, queue, active_threads, first_error, services));
    } catch (const std::system_error&) {
      startup_failure = MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source, true},
                                            ErrorStage::kStart, "CreateThread");
      break;
    }
  }
  if (!startup_failure) startup_failure = ChooseStartupFailure(handles);

  if (startup_failure) {
    g_running.exchange(false);
    queue.Close();
    JoinAll(handles);
    EmitFailure(*startup_failure);
    ShutDown(com_initialised, *services.platform);
    return 1;
  }

  EmitCodeLine("RECORDING_STARTED");
  while (g_running.load()) {
    std::optional<AudioFrame> frame = queue.Pop();
    if (!frame) break;
    if (!WriteAudioFrame(sink, *frame, write_error)) break;
  }
  g_running.exchange(false);
  JoinAll(handles);
  const std::optional<DiagnosticError> runtime_failure = first_error.Get();
  if (runtime_failure) EmitFailure(*runtime_failure);
  EmitCodeLine("RECORDING_STOPPED");
  ShutDown(com_initialised, *services.platform);
  return write_error || runtime_failure ? 1 : 0;
}

}  // namespace loopcap
