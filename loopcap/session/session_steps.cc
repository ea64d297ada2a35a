#include "session/session_steps.h"

#include <vector>

#include "diag/classify.h"
#include "ports/running.h"

namespace loopcap {
namespace {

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

void JoinAll(std::vector<CaptureThreadHandle>& handles) {
  for (auto& handle : handles) {
    if (handle.thread.joinable()) handle.thread.join();
  }
}

void StopAndJoin(std::vector<CaptureThreadHandle>& handles) {
  g_running.exchange(false);
  JoinAll(handles);
}

void ShutDownMedia(bool com_initialised, AudioPlatform& platform) {
  platform.MFShutdown();
  if (com_initialised) platform.CoUninitialize();
}

}  // namespace loopcap
