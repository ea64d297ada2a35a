#include "diagnostic.h"

#include <cinttypes>
#include <cstdio>

#include "diag/audio_backend.h"
#include "status_output.h"

namespace loopcap {
namespace {

constexpr CodeTexts kCodeTable[] = {
    {"CAPTURE_FAILED", "Audio capture failed."},  // 0 prints as CAPTURE_FAILED
    {"INVALID_ARGS", "Invalid arguments."},
    {"OUTPUT_WRITE_FAILED", "Failed to write output."},
    {"SYSTEM_PERMISSION_DENIED", "System audio permission not granted."},
    {"MIC_PERMISSION_DENIED", "Microphone permission not granted."},
    {"DEVICE_NOT_AVAILABLE", "Audio device unavailable."},
    {"CAPTURE_FAILED", "Audio capture failed."},
    {"RESAMPLE_FAILED", "Audio resampling failed."},
};

constexpr const char* kStageWords[] = {"preflight", "permission", "device_open", "format",
                                       "start",     "read",       "resample",    "write",
                                       "runtime",   "reconnect",  "stop",        "unknown"};

constexpr const char* kReasonWords[] = {"ok",
                                        "permission_denied",
                                        "device_unavailable",
                                        "device_invalidated",
                                        "resources_invalidated",
                                        "device_busy",
                                        "audio_service_unavailable",
                                        "unsupported_format",
                                        "buffer_error",
                                        "internal_state_error",
                                        "no_audio_data",
                                        "silent_packet",
                                        "data_discontinuity",
                                        "timestamp_error",
                                        "conversion_failed",
                                        "backend_unavailable",
                                        "timeout",
                                        "user_stopped",
                                        "unknown"};

constexpr const char* kStatusWords[] = {"",
                                        "no_audio_data",
                                        "silent_packet",
                                        "data_discontinuity",
                                        "timestamp_error",
                                        "reconnect_started",
                                        "reconnect_recovered",
                                        "reconnect_failed",
                                        "aec_enabled",
                                        "aec_disabled",
                                        "aec_system_unavailable",
                                        "aec_reference_unavailable",
                                        "aec_reference_recovered",
                                        "aec_delay_unstable",
                                        "aec_fallback_to_raw_mic",
                                        "user_stopped"};

template <size_t N>
const char* Word(const char* const (&words)[N], uint8_t value, const char* fallback) {
  return value < N ? words[value] : fallback;
}

// Status texts are the program's own constants and need no JSON escaping.
void AppendString(std::string& line, const char* key, const char* value) {
  line += '"';
  line += key;
  line += "\":\"";
  line += value;
  line += "\",";
}

void AppendNumber(std::string& line, const char* key, int64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%" PRId64, value);
  line += '"';
  line += key;
  line += "\":";
  line += digits;
  line += ',';
}

bool HasText(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

CodeTexts LookupDiagnosticCode(DiagnosticCode code) {
  const auto index = static_cast<uint8_t>(code);
  return index < std::size(kCodeTable) ? kCodeTable[index] : kCodeTable[0];
}

const char* StageWord(ErrorStage stage) {
  return Word(kStageWords, static_cast<uint8_t>(stage), "unknown");
}
const char* ReasonWord(ErrorReason reason) {
  return Word(kReasonWords, static_cast<uint8_t>(reason), "unknown");
}
const char* DomainWord(ErrorDomain domain) {
  return domain == ErrorDomain::kLocalOutput ? "local_output" : "local_capture";
}
const char* BackendWord(BackendKind backend) {
  constexpr const char* kWords[] = {"wasapi", "webrtc_aec", "windows_system_aec", "pulseaudio"};
  return Word(kWords, static_cast<uint8_t>(backend), "unknown");
}
const char* StatusWord(StatusKind status) {
  return Word(kStatusWords, static_cast<uint8_t>(status), "");
}
const char* StreamWord(CaptureSource source) {
  switch (source) {
    case CaptureSource::kSystem:
      return "system";
    case CaptureSource::kMic:
      return "mic";
  }
  return "";
}

std::string FormatDiagnosticLine(const char* code_text, const char* message,
                                 const DiagnosticError& error, const char* raw_code,
                                 StatusKind status, const StatusDetail& detail) {
  std::string line;
  line.reserve(400);
  line += '{';
  AppendString(line, "code", code_text);
  AppendString(line, "message", message);
  if (error.stream.present) AppendString(line, "stream", StreamWord(error.stream.value));
  AppendString(line, "domain", DomainWord(error.domain));
  AppendString(line, "stage", StageWord(error.stage));
  AppendString(line, "reason", ReasonWord(error.reason));
  line += error.recoverable ? "\"recoverable\":true," : "\"recoverable\":false,";
  AppendString(line, "raw_code",
               raw_code != nullptr ? raw_code : LookupDiagnosticCode(error.code).code);
  if (error.platform_code != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, error.platform_code);
    AppendString(line, "platform_code", hex);
  }
  if (HasText(error.platform_code_name)) {
    AppendString(line, "platform_code_name", error.platform_code_name);
  }
  AppendString(line, "backend", BackendWord(error.backend));
  if (HasText(error.operation)) AppendString(line, "operation", error.operation);
  if (status != StatusKind::kNone) AppendString(line, "status", StatusWord(status));
  if (detail.attempt > 0) AppendNumber(line, "attempt", detail.attempt);
  if (detail.max_attempts > 0) AppendNumber(line, "max_attempts", detail.max_attempts);
  if (detail.elapsed_ms > 0) AppendNumber(line, "elapsed_ms", detail.elapsed_ms);
  if (detail.dropped_ms > 0) AppendNumber(line, "dropped_ms", detail.dropped_ms);
  line.back() = '}';  // replaces the comma after the last member
  line += '\n';
  return line;
}

void EmitDiagnostic(const char* code_text, const char* message, const DiagnosticError& error,
                    const char* raw_code, StatusKind status, const StatusDetail& detail) {
  WriteStatusText(FormatDiagnosticLine(code_text, message, error, raw_code, status, detail));
}

void EmitFailure(const DiagnosticError& error) {
  const CodeTexts texts = LookupDiagnosticCode(error.code);
  EmitDiagnostic(texts.code, texts.message, error, nullptr, StatusKind::kNone, {});
}

void ReportCaptureStatus(const DiagnosticError& error, StatusKind status,
                         const StatusDetail& detail) {
  if (status == StatusKind::kNone) {
    switch (error.reason) {
      case ErrorReason::kNoAudioData:
        status = StatusKind::kNoAudioData;
        break;
      case ErrorReason::kSilentPacket:
        status = StatusKind::kSilentPacket;
        break;
      case ErrorReason::kDataDiscontinuity:
        status = StatusKind::kDataDiscontinuity;
        break;
      case ErrorReason::kTimestampError:
        status = StatusKind::kTimestampError;
        break;
      case ErrorReason::kUserStopped:
        status = StatusKind::kUserStopped;
        break;
      default:
        break;
    }
  }
  const char* message = "Audio capture status.";
  switch (error.reason) {
    case ErrorReason::kDeviceInvalidated:
      message = "Audio device invalidated; reconnecting.";
      break;
    case ErrorReason::kResourcesInvalidated:
      message = "Audio resources invalidated; reconnecting.";
      break;
    case ErrorReason::kAudioServiceUnavailable:
      message = PlatformBackend().messages.service_unavailable;
      break;
    case ErrorReason::kNoAudioData:
      message = "No audio data available.";
      break;
    case ErrorReason::kSilentPacket:
      message = "Silent audio packet.";
      break;
    case ErrorReason::kDataDiscontinuity:
      message = "Audio data discontinuity.";
      break;
    case ErrorReason::kTimestampError:
      message = "Audio timestamp error.";
      break;
    default:
      break;
  }
  EmitDiagnostic("CAPTURE_STATUS", message, error, "CAPTURE_STATUS", status, detail);
}

void EmitCodeLine(const char* code_text) {
  std::string line = "{\"code\":\"";
  line += code_text;
  line += "\"}\n";
  WriteStatusText(line);
}

}  // namespace loopcap
