// PulseAudio's error numbers (pa_error_code_t, stable across the library's versions) and the
// mapping of them to loopcap's vocabulary. The adapter checks the numbers against the
// library's own header; the core needs none of it.
#pragma once

#include <cstdint>

#include "diag/diagnostic.h"

namespace loopcap {

enum PulseError : uint32_t {
  kPaOk = 0,
  kPaErrAccess = 1,
  kPaErrCommand = 2,
  kPaErrInvalid = 3,
  kPaErrExist = 4,
  kPaErrNoEntity = 5,
  kPaErrConnectionRefused = 6,
  kPaErrProtocol = 7,
  kPaErrTimeout = 8,
  kPaErrAuthKey = 9,
  kPaErrInternal = 10,
  kPaErrConnectionTerminated = 11,
  kPaErrKilled = 12,
  kPaErrInvalidServer = 13,
  kPaErrModInitFailed = 14,
  kPaErrBadState = 15,
  kPaErrNoData = 16,
  kPaErrVersion = 17,
  kPaErrTooLarge = 18,
  kPaErrNotSupported = 19,
  kPaErrUnknown = 20,
  kPaErrNoExtension = 21,
  kPaErrObsolete = 22,
  kPaErrNotImplemented = 23,
  kPaErrForked = 24,
  kPaErrIo = 25,
  kPaErrBusy = 26,
};

// Classifies a PulseAudio error number seen on a stream at a stage of the work, the way
// ClassifyHresult classifies the Windows error of the same situation.
DiagnosticError ClassifyPulseError(uint32_t error, CaptureSource source, ErrorStage stage,
                                   const char* operation);

}  // namespace loopcap
