#include "diag/classify.h"

#include <algorithm>
#include <atomic>

#include "diag/audio_backend.h"
#include "ports/endpoint_port.h"

namespace loopcap {
namespace {

using C = DiagnosticCode;
using R = ErrorReason;

constexpr StatusRow kHresultTable[] = {
    {0x80070005, "E_ACCESSDENIED", C::kSystemPermissionDenied, CodeRule::kPermissionByStream,
     ErrorStage::kPermission, R::kPermissionDenied, RecoverRule::kFalse},
    {0x80070490, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)", C::kDeviceNotAvailable, CodeRule::kFixed,
     std::nullopt, R::kDeviceUnavailable, RecoverRule::kByStage},
    {0x800710DF, "HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE)", C::kDeviceNotAvailable,
     CodeRule::kFixed, std::nullopt, R::kDeviceUnavailable, RecoverRule::kByStage},
    {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED", C::kDeviceNotAvailable, CodeRule::kFixed,
     std::nullopt, R::kDeviceUnavailable, RecoverRule::kByStage},
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED", C::kDeviceNotAvailable, CodeRule::kFixed,
     std::nullopt, R::kDeviceInvalidated, RecoverRule::kTrue},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE", C::kDeviceNotAvailable, CodeRule::kFixed, std::nullopt,
     R::kDeviceBusy, RecoverRule::kFalse},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED", C::kCaptureFailed, CodeRule::kFixed,
     std::nullopt, R::kResourcesInvalidated, RecoverRule::kTrue},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", C::kCaptureFailed, CodeRule::kFixed, std::nullopt,
     R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {0x80070426, "HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE)", C::kCaptureFailed,
     CodeRule::kFixed, std::nullopt, R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {0x800706B5, "HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF)", C::kCaptureFailed, CodeRule::kFixed,
     std::nullopt, R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {0x800706BA, "HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)", C::kCaptureFailed,
     CodeRule::kFixed, std::nullopt, R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {0x800706BE, "HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)", C::kCaptureFailed, CodeRule::kFixed,
     std::nullopt, R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {0x80010108, "RPC_E_DISCONNECTED", C::kCaptureFailed, CodeRule::kFixed, std::nullopt,
     R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT", C::kCaptureFailed, CodeRule::kFixed,
     ErrorStage::kFormat, R::kUnsupportedFormat, RecoverRule::kFalse},
    {0x88890018, "AUDCLNT_E_BUFFER_ERROR", C::kCaptureFailed, CodeRule::kFixed, std::nullopt,
     R::kBufferError, RecoverRule::kTrue},
    {0x88890007, "AUDCLNT_E_OUT_OF_ORDER", C::kCaptureFailed, CodeRule::kFixed, std::nullopt,
     R::kInternalStateError, RecoverRule::kFalse},
    {0x08890001, "AUDCLNT_S_BUFFER_EMPTY", C::kNone, CodeRule::kFixed, std::nullopt,
     R::kNoAudioData, RecoverRule::kTrue},
};

}  // namespace

bool DeviceUnavailableRecoverable(ErrorStage stage) {
  switch (stage) {
    case ErrorStage::kRead:
    case ErrorStage::kResample:
    case ErrorStage::kWrite:
    case ErrorStage::kRuntime:
    case ErrorStage::kReconnect:
    case ErrorStage::kStop:
      return true;
    default:
      return false;
  }
}

DiagnosticError MakeDiagnosticError(DiagnosticCode code, OptionalSource stream, ErrorStage stage,
                                    const char* operation) {
  DiagnosticError error;
  error.code = code;
  error.stream = stream;
  error.operation = operation;
  error.stage = stage;
  error.backend = PlatformBackend().kind;
  error.domain = ErrorDomain::kLocalCapture;
  error.reason = ErrorReason::kBackendUnavailable;
  error.recoverable = false;
  switch (code) {
    case DiagnosticCode::kInvalidArgs:
      error.stage = ErrorStage::kPreflight;
      error.reason = ErrorReason::kUnknown;
      break;
    case DiagnosticCode::kOutputWriteFailed:
      error.domain = ErrorDomain::kLocalOutput;
      if (stage == ErrorStage::kUnknown) error.stage = ErrorStage::kWrite;
      break;
    case DiagnosticCode::kSystemPermissionDenied:
    case DiagnosticCode::kMicPermissionDenied:
      error.stage = ErrorStage::kPermission;
      error.reason = ErrorReason::kPermissionDenied;
      break;
    case DiagnosticCode::kDeviceNotAvailable:
      error.reason = ErrorReason::kDeviceUnavailable;
      error.recoverable = DeviceUnavailableRecoverable(stage);
      break;
    case DiagnosticCode::kResampleFailed:
      if (stage == ErrorStage::kUnknown) error.stage = ErrorStage::kResample;
      error.reason = ErrorReason::kConversionFailed;
      break;
    default:  // CAPTURE_FAILED, none and out-of-range codes
      break;
  }
  return error;
}

DiagnosticError ClassifyByTable(std::span<const StatusRow> table, uint32_t status,
                                const char* unlisted_name, BackendKind backend,
                                CaptureSource source, ErrorStage stage, const char* operation) {
  DiagnosticError error =
      MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source, true}, stage, operation);
  error.backend = backend;
  error.platform_code = status;
  error.platform_code_name = unlisted_name;
  const auto row = std::find_if(table.begin(), table.end(),
                                [status](const StatusRow& r) { return r.status == status; });
  if (row == table.end()) return error;
  error.platform_code_name = row->name;
  error.code = row->code;
  if (row->code_rule == CodeRule::kPermissionByStream && source != CaptureSource::kSystem) {
    error.code = DiagnosticCode::kMicPermissionDenied;
  }
  if (row->stage) error.stage = *row->stage;
  error.reason = row->reason;
  switch (row->recoverable) {
    case RecoverRule::kFalse:
      error.recoverable = false;
      break;
    case RecoverRule::kTrue:
      error.recoverable = true;
      break;
    case RecoverRule::kByStage:
      error.recoverable = DeviceUnavailableRecoverable(error.stage);
      break;
  }
  return error;
}

DiagnosticError ClassifyHresult(uint32_t hresult, CaptureSource source, ErrorStage stage,
                                const char* operation) {
  return ClassifyByTable(kHresultTable, hresult, "HRESULT", BackendKind::kWasapi, source, stage,
                         operation);
}

namespace {

bool HresultSucceeded(uint32_t hresult) { return Succeeded(hresult); }

DiagnosticError WasapiDeviceChange(CaptureSource source) {
  return ClassifyHresult(kAudclntEDeviceInvalidated, source, ErrorStage::kRuntime,
                         "DeviceNotification");
}

constexpr AudioBackend kWasapi{
    BackendKind::kWasapi,
    &HresultSucceeded,
    &ClassifyHresult,
    true,
    kAudclntSBufferEmpty,
    &WasapiDeviceChange,
    {"CoCreateInstance", "GetDefaultAudioEndpoint", "GetId", "RegisterEndpointNotificationCallback",
     "Activate", "GetMixFormat", "Initialize", "GetService", "SetEventHandle", "Start",
     "WaitForMultipleObjects", "GetNextPacketSize", "GetBuffer", "ReleaseBuffer"},
    {"WASAPI reconnect attempt.", "WASAPI reconnect recovered.", "WASAPI reconnect failed.",
     "Windows audio service unavailable."},
};

std::atomic<const AudioBackend*> g_platform_backend{&kWasapi};

}  // namespace

const AudioBackend& WasapiBackend() { return kWasapi; }

void SetPlatformBackend(const AudioBackend& backend) { g_platform_backend.store(&backend); }

const AudioBackend& PlatformBackend() { return *g_platform_backend.load(); }

std::optional<int64_t> ReconnectDelay(int32_t attempt, int64_t elapsed_ms) {
  if (attempt < 1 || elapsed_ms >= kReconnectBudgetMs) return std::nullopt;
  constexpr int64_t kScheduleMs[] = {0, 1000, 2000, 5000, 10000};
  const int64_t delay = kScheduleMs[std::min<int32_t>(attempt, 5) - 1];
  return std::min(delay, kReconnectBudgetMs - elapsed_ms);
}

}  // namespace loopcap
