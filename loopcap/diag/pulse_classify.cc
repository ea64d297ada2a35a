#include "diag/pulse_classify.h"

#include <algorithm>
#include <iterator>

#include "diag/classify.h"
#include "platform/audio_backend.h"

namespace loopcap {
namespace {

// The Windows situation each row stands for is named beside it, so that a host sees the
// same code, reason and recoverability on both platforms.
struct PulseRow {
  uint32_t error;
  const char* name;
  DiagnosticCode code;
  ErrorReason reason;
  bool recoverable;
};

using C = DiagnosticCode;
using R = ErrorReason;

constexpr PulseRow kPulseTable[] = {
    // E_ACCESSDENIED
    {kPaErrAccess, "PA_ERR_ACCESS", C::kSystemPermissionDenied, R::kPermissionDenied, false},
    // ERROR_NOT_FOUND: no such device (recoverability follows the stage, as on Windows)
    {kPaErrNoEntity, "PA_ERR_NOENTITY", C::kDeviceNotAvailable, R::kDeviceUnavailable, false},
    // AUDCLNT_E_SERVICE_NOT_RUNNING: the sound server is not there or went away
    {kPaErrConnectionRefused, "PA_ERR_CONNECTIONREFUSED", C::kCaptureFailed,
     R::kAudioServiceUnavailable, true},
    {kPaErrConnectionTerminated, "PA_ERR_CONNECTIONTERMINATED", C::kCaptureFailed,
     R::kAudioServiceUnavailable, true},
    {kPaErrTimeout, "PA_ERR_TIMEOUT", C::kCaptureFailed, R::kAudioServiceUnavailable, true},
    // AUDCLNT_E_DEVICE_INVALIDATED: the server ended the stream because its device went away
    {kPaErrKilled, "PA_ERR_KILLED", C::kDeviceNotAvailable, R::kDeviceInvalidated, true},
    // AUDCLNT_E_DEVICE_IN_USE
    {kPaErrBusy, "PA_ERR_BUSY", C::kDeviceNotAvailable, R::kDeviceBusy, false},
    // AUDCLNT_E_UNSUPPORTED_FORMAT
    {kPaErrNotSupported, "PA_ERR_NOTSUPPORTED", C::kCaptureFailed, R::kUnsupportedFormat, false},
    // AUDCLNT_E_OUT_OF_ORDER
    {kPaErrBadState, "PA_ERR_BADSTATE", C::kCaptureFailed, R::kInternalStateError, false},
};

// Names of the numbers without a row of their own: reported, never reinterpreted.
constexpr const char* kPulseNames[] = {
    "PA_OK",
    "PA_ERR_ACCESS",
    "PA_ERR_COMMAND",
    "PA_ERR_INVALID",
    "PA_ERR_EXIST",
    "PA_ERR_NOENTITY",
    "PA_ERR_CONNECTIONREFUSED",
    "PA_ERR_PROTOCOL",
    "PA_ERR_TIMEOUT",
    "PA_ERR_AUTHKEY",
    "PA_ERR_INTERNAL",
    "PA_ERR_CONNECTIONTERMINATED",
    "PA_ERR_KILLED",
    "PA_ERR_INVALIDSERVER",
    "PA_ERR_MODINITFAILED",
    "PA_ERR_BADSTATE",
    "PA_ERR_NODATA",
    "PA_ERR_VERSION",
    "PA_ERR_TOOLARGE",
    "PA_ERR_NOTSUPPORTED",
    "PA_ERR_UNKNOWN",
    "PA_ERR_NOEXTENSION",
    "PA_ERR_OBSOLETE",
    "PA_ERR_NOTIMPLEMENTED",
    "PA_ERR_FORKED",
    "PA_ERR_IO",
    "PA_ERR_BUSY",
};

bool PulseSucceeded(uint32_t error) { return error == kPaOk; }

// A device change is the server's news, not an error of a call: no platform code.
DiagnosticError PulseDeviceChange(CaptureSource source) {
  DiagnosticError error = MakeDiagnosticError(DiagnosticCode::kDeviceNotAvailable, {source, true},
                                              ErrorStage::kRuntime, "DeviceNotification");
  error.reason = ErrorReason::kDeviceInvalidated;
  error.recoverable = true;
  error.backend = BackendKind::kPulseaudio;
  return error;
}

constexpr AudioBackend kPulseAudio{
    BackendKind::kPulseaudio,
    &PulseSucceeded,
    &ClassifyPulseError,
    false,
    0,
    &PulseDeviceChange,
    {"pa_context_connect", "pa_context_get_server_info", "pa_context_get_source_info_by_name",
     "pa_context_subscribe", "pa_stream_new", "pa_stream_get_sample_spec",
     "pa_stream_connect_record", "pa_stream_set_read_callback", "pa_stream_set_state_callback",
     "pa_stream_cork", "pa_threaded_mainloop_wait", "pa_stream_readable_size", "pa_stream_peek",
     "pa_stream_drop"},
    {"PulseAudio reconnect attempt.", "PulseAudio reconnect recovered.",
     "PulseAudio reconnect failed.", "PulseAudio server unavailable."},
};

}  // namespace

DiagnosticError ClassifyPulseError(uint32_t error, CaptureSource source, ErrorStage stage,
                                   const char* operation) {
  DiagnosticError record =
      MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source, true}, stage, operation);
  record.backend = BackendKind::kPulseaudio;
  record.platform_code = error;
  record.platform_code_name = error < std::size(kPulseNames) ? kPulseNames[error] : "PA_ERR";
  const auto* row = std::find_if(std::begin(kPulseTable), std::end(kPulseTable),
                                 [error](const PulseRow& r) { return r.error == error; });
  if (row == std::end(kPulseTable)) return record;
  record.code = row->code;
  if (record.code == C::kSystemPermissionDenied) {
    record.stage = ErrorStage::kPermission;
    if (source != CaptureSource::kSystem) record.code = C::kMicPermissionDenied;
  }
  record.reason = row->reason;
  record.recoverable = row->recoverable;
  if (record.code == C::kDeviceNotAvailable && record.reason == R::kDeviceUnavailable) {
    // Missing while opening is final; missing once capture runs may come back.
    record.recoverable =
        MakeDiagnosticError(C::kDeviceNotAvailable, {source, true}, stage, operation).recoverable;
  }
  if (record.reason == R::kUnsupportedFormat) record.stage = ErrorStage::kFormat;
  return record;
}

const AudioBackend& PulseAudioBackend() { return kPulseAudio; }

}  // namespace loopcap
