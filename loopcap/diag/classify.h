// The one place where platform error codes become loopcap's vocabulary, and the delay
// schedule of reconnection. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>

#include "diag/diagnostic.h"

namespace loopcap {

// A record with the defaults of its code; stream and operation as given.
DiagnosticError MakeDiagnosticError(DiagnosticCode code, OptionalSource stream, ErrorStage stage,
                                    const char* operation);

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
