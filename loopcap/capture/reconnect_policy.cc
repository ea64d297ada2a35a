#include "capture/reconnect_policy.h"

#include <algorithm>

#include "diag/audio_backend.h"
#include "diag/classify.h"
#include "ports/running.h"

namespace loopcap {
namespace {

bool EligibleAfterLoss(const DiagnosticError& error) {
  switch (error.reason) {
    case ErrorReason::kDeviceInvalidated:
    case ErrorReason::kResourcesInvalidated:
    case ErrorReason::kAudioServiceUnavailable:
    case ErrorReason::kBufferError:
      return true;
    case ErrorReason::kDeviceUnavailable:
      return error.recoverable;
    default:
      return false;
  }
}

bool EligibleAfterActivation(const DiagnosticError& record) {
  return record.recoverable || record.reason == ErrorReason::kDeviceUnavailable ||
         record.reason == ErrorReason::kAudioServiceUnavailable;
}

// A delay is slept in pieces so that a stop does not wait out up to 10 s of it: a console
// close leaves the whole orderly stop only a few seconds.
constexpr uint64_t kStopCheckMs = 50;

void SleepWhileRunning(AudioPlatform& platform, uint64_t milliseconds) {
  while (milliseconds > 0 && g_running.load()) {
    const uint64_t piece = std::min(milliseconds, kStopCheckMs);
    platform.Sleep(piece);
    milliseconds -= piece;
  }
}

}  // namespace

bool ReconnectPolicy::AcceptDeviceChange() {
  const uint64_t now = Now();
  if (last_device_change_ns_ != 0 && now - last_device_change_ns_ < kDeviceChangeWindowNs) {
    return false;
  }
  last_device_change_ns_ = now;
  return true;
}

StatusDetail ReconnectPolicy::ReconnectSummary(int32_t attempt) const {
  const uint64_t now = Now();
  const uint64_t elapsed_ns = now > reconnect_start_ns_ ? now - reconnect_start_ns_ : 0;
  return StatusDetail{attempt, kMaxReconnectAttempts, static_cast<int64_t>(elapsed_ns / 1'000'000)};
}

void ReconnectPolicy::EmitReconnectLine(const char* message, StatusKind status,
                                        const DiagnosticError& record,
                                        const StatusDetail& detail) const {
  EmitDiagnostic("CAPTURE_STATUS", message, record, "CAPTURE_STATUS", status, detail);
}

ReconnectPolicy::Decision ReconnectPolicy::AfterLostConnection(DiagnosticError& error) {
  if (!EligibleAfterLoss(error)) return Decision::kFatal;
  if (reconnect_start_ns_ == 0) {
    reconnect_start_ns_ = Now();
    attempt_ = 1;
  }
  const StatusDetail summary = ReconnectSummary(attempt_);
  const std::optional<int64_t> delay = ReconnectDelay(attempt_, summary.elapsed_ms);
  error.stage = ErrorStage::kReconnect;
  if (!delay) {
    EmitReconnectLine(PlatformBackend().messages.reconnect_failed, StatusKind::kReconnectFailed,
                      error, summary);
    return Decision::kFatal;
  }
  EmitReconnectLine(PlatformBackend().messages.reconnect_attempt, StatusKind::kReconnectStarted,
                    error, summary);
  SleepWhileRunning(platform_, static_cast<uint64_t>(*delay));
  ++attempt_;
  return Decision::kReconnect;
}

ReconnectPolicy::Decision ReconnectPolicy::AfterFailedActivation(DiagnosticError& record,
                                                                 EndpointContext& context) {
  if (!EligibleAfterActivation(record)) {
    ReleaseEndpoint(context);
    return Decision::kFatal;
  }
  if (reconnect_start_ns_ == 0) reconnect_start_ns_ = Now();
  const StatusDetail summary = ReconnectSummary(attempt_);
  record.stage = ErrorStage::kReconnect;
  const std::optional<int64_t> delay = ReconnectDelay(attempt_, summary.elapsed_ms);
  if (!delay) {
    EmitReconnectLine(PlatformBackend().messages.reconnect_failed, StatusKind::kReconnectFailed,
                      record, summary);
    ReleaseEndpoint(context);
    return Decision::kFatal;
  }
  EmitReconnectLine(PlatformBackend().messages.reconnect_attempt, StatusKind::kReconnectStarted,
                    record, summary);
  ReleaseEndpoint(context);
  SleepWhileRunning(platform_, static_cast<uint64_t>(*delay));
  ++attempt_;
  return Decision::kReconnect;
}

void ReconnectPolicy::OnConnected() {
  if (reconnect_start_ns_ == 0) return;
  DiagnosticError record =
      MakeDiagnosticError(DiagnosticCode::kNone, {source_, true}, ErrorStage::kReconnect,
                          PlatformBackend().operations.start);
  record.reason = ErrorReason::kDeviceInvalidated;
  record.recoverable = true;
  EmitReconnectLine(PlatformBackend().messages.reconnect_recovered, StatusKind::kReconnectRecovered,
                    record, ReconnectSummary(attempt_ - 1));
  attempt_ = 1;
  reconnect_start_ns_ = 0;
}

}  // namespace loopcap
