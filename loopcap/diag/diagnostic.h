// The record that carries every failure and status event of loopcap, and the printers
// that turn it into the one-line JSON status messages the host reads on standard error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loopcap {

enum class DiagnosticCode : uint8_t {
  kNone = 0,
  kInvalidArgs = 1,
  kOutputWriteFailed = 2,
  kSystemPermissionDenied = 3,
  kMicPermissionDenied = 4,
  kDeviceNotAvailable = 5,
  kCaptureFailed = 6,
  kResampleFailed = 7,
};

enum class ErrorDomain : uint8_t { kLocalCapture = 0, kLocalOutput = 1 };

enum class ErrorStage : uint8_t {
  kPreflight = 0,
  kPermission = 1,
  kDeviceOpen = 2,
  kFormat = 3,
  kStart = 4,
  kRead = 5,
  kResample = 6,
  kWrite = 7,
  kRuntime = 8,
  kReconnect = 9,
  kStop = 10,
  kUnknown = 11,
};

enum class ErrorReason : uint8_t {
  kOk = 0,
  kPermissionDenied = 1,
  kDeviceUnavailable = 2,
  kDeviceInvalidated = 3,
  kResourcesInvalidated = 4,
  kDeviceBusy = 5,
  kAudioServiceUnavailable = 6,
  kUnsupportedFormat = 7,
  kBufferError = 8,
  kInternalStateError = 9,
  kNoAudioData = 10,
  kSilentPacket = 11,
  kDataDiscontinuity = 12,
  kTimestampError = 13,
  kConversionFailed = 14,
  kBackendUnavailable = 15,
  kTimeout = 16,
  kUserStopped = 17,
  kUnknown = 18,
};

enum class BackendKind : uint8_t {
  kWasapi = 0,
  kWebrtcAec = 1,
  kWindowsSystemAec = 2,
  kPulseaudio = 3,
};

enum class CaptureSource : uint8_t { kSystem = 1, kMic = 2 };

// A value per stream, system first: counts of what a stream lost, and the like.
template <typename T>
using PerStream = std::array<T, 2>;
constexpr size_t StreamIndex(CaptureSource source) {
  return source == CaptureSource::kSystem ? 0 : 1;
}

enum class StatusKind : uint8_t {
  kNone = 0,
  kNoAudioData = 1,
  kSilentPacket = 2,
  kDataDiscontinuity = 3,
  kTimestampError = 4,
  kReconnectStarted = 5,
  kReconnectRecovered = 6,
  kReconnectFailed = 7,
  kAecEnabled = 8,
  kAecDisabled = 9,
  kAecSystemUnavailable = 10,
  kAecReferenceUnavailable = 11,
  kAecReferenceRecovered = 12,
  kAecDelayUnstable = 13,
  kAecFallbackToRawMic = 14,
  kUserStopped = 15,
};

struct StatusDetail {
  int32_t attempt = 0;
  int32_t max_attempts = 0;
  int64_t elapsed_ms = 0;
  int64_t dropped_ms = 0;  // audio of the stream lost since the last such line
};

// An optional stream as a plain value: the source and whether it is present.
struct OptionalSource {
  CaptureSource value = CaptureSource::kSystem;
  bool present = false;
};

// A plain value: its texts point at constant program texts, so it owns no memory and is
// copied freely between threads.
struct DiagnosticError {
  DiagnosticCode code = DiagnosticCode::kNone;
  ErrorDomain domain = ErrorDomain::kLocalCapture;
  ErrorStage stage = ErrorStage::kUnknown;
  ErrorReason reason = ErrorReason::kUnknown;
  bool recoverable = false;
  OptionalSource stream;
  uint32_t platform_code = 0;
  const char* platform_code_name = nullptr;
  BackendKind backend = BackendKind::kWasapi;
  const char* operation = nullptr;
};

struct CodeTexts {
  const char* code;
  const char* message;
};

// Code 0 and every value above 7 give the CAPTURE_FAILED row.
CodeTexts LookupDiagnosticCode(DiagnosticCode code);

const char* StageWord(ErrorStage stage);
const char* ReasonWord(ErrorReason reason);
const char* DomainWord(ErrorDomain domain);
const char* BackendWord(BackendKind backend);
const char* StatusWord(StatusKind status);
const char* StreamWord(CaptureSource source);

// The complete line, with its line feed, exactly as EmitDiagnostic prints it.
std::string FormatDiagnosticLine(const char* code_text, const char* message,
                                 const DiagnosticError& error, const char* raw_code,
                                 StatusKind status, const StatusDetail& detail);

// raw_code null: the code table's text for the record's code.
void EmitDiagnostic(const char* code_text, const char* message, const DiagnosticError& error,
                    const char* raw_code, StatusKind status, const StatusDetail& detail);

// A failure line: code text and message from the code table, no raw code, no status.
void EmitFailure(const DiagnosticError& error);

// A CAPTURE_STATUS line; a status of none is derived from the record's reason.
void ReportCaptureStatus(const DiagnosticError& error, StatusKind status,
                         const StatusDetail& detail);

// {"code":"<code_text>"}
void EmitCodeLine(const char* code_text);

}  // namespace loopcap
