// The one place where platform error codes become loopcap's vocabulary, and the delay
// schedule of reconnection. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "diag/diagnostic.h"

namespace loopcap {

// A record with the defaults of its code; stream and operation as given.
DiagnosticError MakeDiagnosticError(DiagnosticCode code, OptionalSource stream, ErrorStage stage,
                                    const char* operation);

// Whether DEVICE_NOT_AVAILABLE may recover at a stage: never while a stream is opening,
// once capture is under way it may.
bool DeviceUnavailableRecoverable(ErrorStage stage);

// One row of a platform's table of status codes: what the code means in loopcap's words.
// Rows may make the code depend on the stream (a refused permission is the system's or the
// microphone's) and the recoverability on the stage (as DEVICE_NOT_AVAILABLE's does).
enum class CodeRule : uint8_t { kFixed, kPermissionByStream };
enum class RecoverRule : uint8_t { kFalse, kTrue, kByStage };
struct StatusRow {
  uint32_t status;
  const char* name;
  DiagnosticCode code;
  CodeRule code_rule;
  std::optional<ErrorStage> stage;
  ErrorReason reason;
  RecoverRule recoverable;
};

// Classifies a platform's status code by that platform's table. A code without a row is
// CAPTURE_FAILED, backend_unavailable, not recoverable, and carries unlisted_name.
DiagnosticError ClassifyByTable(std::span<const StatusRow> table, uint32_t status,
                                const char* unlisted_name, BackendKind backend,
                                CaptureSource source, ErrorStage stage, const char* operation);

// Classifies an HRESULT seen on a stream at a stage of the work.
DiagnosticError ClassifyHresult(uint32_t hresult, CaptureSource source, ErrorStage stage,
                                const char* operation);

inline constexpr int64_t kReconnectBudgetMs = 60000;

// Milliseconds to wait before reconnect attempt `attempt` (first is 1), or none when the
// budget is spent and reconnection is to be given up.
std::optional<int64_t> ReconnectDelay(int32_t attempt, int64_t elapsed_ms);

// HRESULTs the rest of the program names.
inline constexpr uint32_t kEAccessDenied = 0x80070005;
inline constexpr uint32_t kAudclntEDeviceInvalidated = 0x88890004;
inline constexpr uint32_t kAudclntSBufferEmpty = 0x08890001;
inline constexpr uint32_t kMfETransformNeedMoreInput = 0xC00D6D72;
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kEInvalidArg = 0x80070057;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;

}  // namespace loopcap
