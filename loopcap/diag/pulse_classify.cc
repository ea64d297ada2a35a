#include "diag/pulse_classify.h"

#include <iterator>

#include "diag/audio_backend.h"
#include "diag/classify.h"

namespace loopcap {
namespace {

// The Windows situation each row stands for is named beside it, so that a host sees the
// same code, reason and recoverability on both platforms.
using C = DiagnosticCode;
using R = ErrorReason;
constexpr auto kFixed = CodeRule::kFixed;

constexpr StatusRow kPulseTable[] = {
    // E_ACCESSDENIED
    {kPaErrAccess, "PA_ERR_ACCESS", C::kSystemPermissionDenied, CodeRule::kPermissionByStream,
     ErrorStage::kPermission, R::kPermissionDenied, RecoverRule::kFalse},
    // ERROR_NOT_FOUND: no such device
    {kPaErrNoEntity, "PA_ERR_NOENTITY", C::kDeviceNotAvailable, kFixed, std::nullopt,
     R::kDeviceUnavailable, RecoverRule::kByStage},
    // AUDCLNT_E_SERVICE_NOT_RUNNING: the sound server is not there or went away
    {kPaErrConnectionRefused, "PA_ERR_CONNECTIONREFUSED", C::kCaptureFailed, kFixed, std::nullopt,
     R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {kPaErrConnectionTerminated, "PA_ERR_CONNECTIONTERMINATED", C::kCaptureFailed, kFixed,
     std::nullopt, R::kAudioServiceUnavailable, RecoverRule::kTrue},
    {kPaErrTimeout, "PA_ERR_TIMEOUT", C::kCaptureFailed, kFixed, std::nullopt,
     R::kAudioServiceUnavailable, RecoverRule::kTrue},
    // AUDCLNT_E_DEVICE_INVALIDATED: the server ended the stream because its device went away
    {kPaErrKilled, "PA_ERR_KILLED", C::kDeviceNotAvailable, kFixed, std::nullopt,
     R::kDeviceInvalidated, RecoverRule::kTrue},
    // AUDCLNT_E_DEVICE_IN_USE
    {kPaErrBusy, "PA_ERR_BUSY", C::kDeviceNotAvailable, kFixed, std::nullopt, R::kDeviceBusy,
     RecoverRule::kFalse},
    // AUDCLNT_E_UNSUPPORTED_FORMAT
    {kPaErrNotSupported, "PA_ERR_NOTSUPPORTED", C::kCaptureFailed, kFixed, ErrorStage::kFormat,
     R::kUnsupportedFormat, RecoverRule::kFalse},
    // AUDCLNT_E_OUT_OF_ORDER
    {kPaErrBadState, "PA_ERR_BADSTATE", C::kCaptureFailed, kFixed, std::nullopt,
     R::kInternalStateError, RecoverRule::kFalse},
};

// The names of all the numbers.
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
     "pa_stream_cork", "pa_mainloop_poll", "pa_stream_readable_size", "pa_stream_peek",
     "pa_stream_drop"},
    {"PulseAudio reconnect attempt.", "PulseAudio reconnect recovered.",
     "PulseAudio reconnect failed.", "PulseAudio server unavailable."},
};

}  // namespace

DiagnosticError ClassifyPulseError(uint32_t error, CaptureSource source, ErrorStage stage,
                                   const char* operation) {
  // Numbers without a row of their own are reported by their name, never reinterpreted.
  const char* name = error < std::size(kPulseNames) ? kPulseNames[error] : "PA_ERR";
  return ClassifyByTable(kPulseTable, error, name, BackendKind::kPulseaudio, source, stage,
                         operation);
}

const AudioBackend& PulseAudioBackend() { return kPulseAudio; }

}  // namespace loopcap
