#include "diag/classify.h"

#include <gtest/gtest.h>

#include "diag/pulse_classify.h"

namespace loopcap {
namespace {

using C = DiagnosticCode;
using R = ErrorReason;
using S = ErrorStage;

TEST(ClassifyHresult, TableRows) {
  const struct {
    uint32_t hresult;
    CaptureSource source;
    S stage_in;
    const char* name;
    C code;
    S stage;
    R reason;
    bool recoverable;
  } cases[] = {
      {0x80070005, CaptureSource::kSystem, S::kRead, "E_ACCESSDENIED", C::kSystemPermissionDenied,
       S::kPermission, R::kPermissionDenied, false},
      {0x80070005, CaptureSource::kMic, S::kDeviceOpen, "E_ACCESSDENIED", C::kMicPermissionDenied,
       S::kPermission, R::kPermissionDenied, false},
      {0x80070490, CaptureSource::kMic, S::kDeviceOpen, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)",
       C::kDeviceNotAvailable, S::kDeviceOpen, R::kDeviceUnavailable, false},
      {0x80070490, CaptureSource::kMic, S::kRead, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)",
       C::kDeviceNotAvailable, S::kRead, R::kDeviceUnavailable, true},
      {0x80070490, CaptureSource::kMic, S::kReconnect, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)",
       C::kDeviceNotAvailable, S::kReconnect, R::kDeviceUnavailable, true},
      {0x80070490, CaptureSource::kMic, S::kUnknown, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)",
       C::kDeviceNotAvailable, S::kUnknown, R::kDeviceUnavailable, false},
      {0x800710DF, CaptureSource::kSystem, S::kStop,
       "HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE)", C::kDeviceNotAvailable, S::kStop,
       R::kDeviceUnavailable, true},
      {0x8889000F, CaptureSource::kSystem, S::kStart, "AUDCLNT_E_ENDPOINT_CREATE_FAILED",
       C::kDeviceNotAvailable, S::kStart, R::kDeviceUnavailable, false},
      {0x88890004, CaptureSource::kSystem, S::kDeviceOpen, "AUDCLNT_E_DEVICE_INVALIDATED",
       C::kDeviceNotAvailable, S::kDeviceOpen, R::kDeviceInvalidated, true},
      {0x8889000A, CaptureSource::kSystem, S::kRead, "AUDCLNT_E_DEVICE_IN_USE",
       C::kDeviceNotAvailable, S::kRead, R::kDeviceBusy, false},
      {0x88890026, CaptureSource::kSystem, S::kRead, "AUDCLNT_E_RESOURCES_INVALIDATED",
       C::kCaptureFailed, S::kRead, R::kResourcesInvalidated, true},
      {0x88890010, CaptureSource::kSystem, S::kRead, "AUDCLNT_E_SERVICE_NOT_RUNNING",
       C::kCaptureFailed, S::kRead, R::kAudioServiceUnavailable, true},
      {0x80070426, CaptureSource::kSystem, S::kRead, "HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE)",
       C::kCaptureFailed, S::kRead, R::kAudioServiceUnavailable, true},
      {0x800706B5, CaptureSource::kSystem, S::kRead, "HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF)",
       C::kCaptureFailed, S::kRead, R::kAudioServiceUnavailable, true},
      {0x800706BA, CaptureSource::kSystem, S::kRead, "HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)",
       C::kCaptureFailed, S::kRead, R::kAudioServiceUnavailable, true},
      {0x800706BE, CaptureSource::kSystem, S::kRead, "HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)",
       C::kCaptureFailed, S::kRead, R::kAudioServiceUnavailable, true},
      {0x80010108, CaptureSource::kSystem, S::kRead, "RPC_E_DISCONNECTED", C::kCaptureFailed,
       S::kRead, R::kAudioServiceUnavailable, true},
      {0x88890008, CaptureSource::kSystem, S::kStart, "AUDCLNT_E_UNSUPPORTED_FORMAT",
       C::kCaptureFailed, S::kFormat, R::kUnsupportedFormat, false},
      {0x88890018, CaptureSource::kSystem, S::kRead, "AUDCLNT_E_BUFFER_ERROR", C::kCaptureFailed,
       S::kRead, R::kBufferError, true},
      {0x88890007, CaptureSource::kSystem, S::kRead, "AUDCLNT_E_OUT_OF_ORDER", C::kCaptureFailed,
       S::kRead, R::kInternalStateError, false},
      {0x08890001, CaptureSource::kSystem, S::kRead, "AUDCLNT_S_BUFFER_EMPTY", C::kNone, S::kRead,
       R::kNoAudioData, true},
      {0x88890005, CaptureSource::kSystem, S::kRead, "HRESULT", C::kCaptureFailed, S::kRead,
       R::kBackendUnavailable, false},
      {0x8007000E, CaptureSource::kMic, S::kStart, "HRESULT", C::kCaptureFailed, S::kStart,
       R::kBackendUnavailable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << c.hresult << " stage " << StageWord(c.stage_in));
    const DiagnosticError e = ClassifyHresult(c.hresult, c.source, c.stage_in, "Op");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.recoverable, c.recoverable);
    EXPECT_STREQ(e.platform_code_name, c.name);
    EXPECT_EQ(e.platform_code, c.hresult);
    EXPECT_TRUE(e.stream.present);
    EXPECT_EQ(e.stream.value, c.source);
    EXPECT_EQ(e.domain, ErrorDomain::kLocalCapture);
    EXPECT_EQ(e.backend, BackendKind::kWasapi);
    EXPECT_STREQ(e.operation, "Op");
  }
}

TEST(MakeDiagnosticError, DefaultsPerCode) {
  const struct {
    C code;
    S stage_in;
    ErrorDomain domain;
    S stage;
    R reason;
    bool recoverable;
  } cases[] = {
      {C::kCaptureFailed, S::kRead, ErrorDomain::kLocalCapture, S::kRead, R::kBackendUnavailable,
       false},
      {C::kNone, S::kStart, ErrorDomain::kLocalCapture, S::kStart, R::kBackendUnavailable, false},
      {static_cast<C>(99), S::kStop, ErrorDomain::kLocalCapture, S::kStop, R::kBackendUnavailable,
       false},
      {C::kInvalidArgs, S::kRead, ErrorDomain::kLocalCapture, S::kPreflight, R::kUnknown, false},
      {C::kOutputWriteFailed, S::kUnknown, ErrorDomain::kLocalOutput, S::kWrite,
       R::kBackendUnavailable, false},
      {C::kOutputWriteFailed, S::kStop, ErrorDomain::kLocalOutput, S::kStop, R::kBackendUnavailable,
       false},
      {C::kSystemPermissionDenied, S::kRead, ErrorDomain::kLocalCapture, S::kPermission,
       R::kPermissionDenied, false},
      {C::kMicPermissionDenied, S::kStart, ErrorDomain::kLocalCapture, S::kPermission,
       R::kPermissionDenied, false},
      {C::kDeviceNotAvailable, S::kResample, ErrorDomain::kLocalCapture, S::kResample,
       R::kDeviceUnavailable, true},
      {C::kDeviceNotAvailable, S::kFormat, ErrorDomain::kLocalCapture, S::kFormat,
       R::kDeviceUnavailable, false},
      {C::kResampleFailed, S::kUnknown, ErrorDomain::kLocalCapture, S::kResample,
       R::kConversionFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(LookupDiagnosticCode(c.code).code);
    const DiagnosticError e =
        MakeDiagnosticError(c.code, {CaptureSource::kMic, true}, c.stage_in, "Op");
    EXPECT_EQ(e.domain, c.domain);
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.recoverable, c.recoverable);
    EXPECT_EQ(e.platform_code, 0u);
    EXPECT_EQ(e.platform_code_name, nullptr);
    EXPECT_EQ(e.backend, BackendKind::kWasapi);
    EXPECT_TRUE(e.stream.present);
  }
}

TEST(ReconnectDelay, ScheduleAndBudget) {
  const struct {
    int32_t attempt;
    int64_t elapsed;
    std::optional<int64_t> delay;
  } cases[] = {
      {1, 0, 0},
      {2, 0, 1000},
      {3, 1000, 2000},
      {4, 3000, 5000},
      {5, 8000, 10000},
      {9, 1000, 10000},
      {4, 57000, 3000},
      {10, 58000, 2000},
      {2, 60000, std::nullopt},
      {0, 0, std::nullopt},
      {-1, 0, std::nullopt},
      {1, 59999, 0},
      {2, 59999, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempt << " at " << c.elapsed);
    EXPECT_EQ(ReconnectDelay(c.attempt, c.elapsed), c.delay);
  }
}

// The sound server's errors mean what the Windows error of the same situation means.
TEST(ClassifyPulseError, TableRowsAndUnknownNumbers) {
  const struct {
    uint32_t error;
    CaptureSource source;
    S stage_in;
    const char* name;
    C code;
    S stage;
    R reason;
    bool recoverable;
  } cases[] = {
      {kPaErrAccess, CaptureSource::kSystem, S::kDeviceOpen, "PA_ERR_ACCESS",
       C::kSystemPermissionDenied, S::kPermission, R::kPermissionDenied, false},
      {kPaErrAccess, CaptureSource::kMic, S::kStart, "PA_ERR_ACCESS", C::kMicPermissionDenied,
       S::kPermission, R::kPermissionDenied, false},
      {kPaErrNoEntity, CaptureSource::kMic, S::kDeviceOpen, "PA_ERR_NOENTITY",
       C::kDeviceNotAvailable, S::kDeviceOpen, R::kDeviceUnavailable, false},
      {kPaErrNoEntity, CaptureSource::kMic, S::kRead, "PA_ERR_NOENTITY", C::kDeviceNotAvailable,
       S::kRead, R::kDeviceUnavailable, true},
      {kPaErrConnectionRefused, CaptureSource::kMic, S::kDeviceOpen, "PA_ERR_CONNECTIONREFUSED",
       C::kCaptureFailed, S::kDeviceOpen, R::kAudioServiceUnavailable, true},
      {kPaErrConnectionTerminated, CaptureSource::kSystem, S::kRead, "PA_ERR_CONNECTIONTERMINATED",
       C::kCaptureFailed, S::kRead, R::kAudioServiceUnavailable, true},
      {kPaErrTimeout, CaptureSource::kSystem, S::kStart, "PA_ERR_TIMEOUT", C::kCaptureFailed,
       S::kStart, R::kAudioServiceUnavailable, true},
      {kPaErrKilled, CaptureSource::kSystem, S::kRead, "PA_ERR_KILLED", C::kDeviceNotAvailable,
       S::kRead, R::kDeviceInvalidated, true},
      {kPaErrBusy, CaptureSource::kMic, S::kStart, "PA_ERR_BUSY", C::kDeviceNotAvailable, S::kStart,
       R::kDeviceBusy, false},
      {kPaErrNotSupported, CaptureSource::kMic, S::kStart, "PA_ERR_NOTSUPPORTED", C::kCaptureFailed,
       S::kFormat, R::kUnsupportedFormat, false},
      {kPaErrBadState, CaptureSource::kMic, S::kRead, "PA_ERR_BADSTATE", C::kCaptureFailed,
       S::kRead, R::kInternalStateError, false},
      {kPaErrProtocol, CaptureSource::kMic, S::kRead, "PA_ERR_PROTOCOL", C::kCaptureFailed,
       S::kRead, R::kBackendUnavailable, false},
      {999, CaptureSource::kMic, S::kRead, "PA_ERR", C::kCaptureFailed, S::kRead,
       R::kBackendUnavailable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagnosticError e = ClassifyPulseError(c.error, c.source, c.stage_in, "pa_stream_peek");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.recoverable, c.recoverable);
    EXPECT_EQ(e.platform_code, c.error);
    EXPECT_STREQ(e.platform_code_name, c.name);
    EXPECT_EQ(e.backend, BackendKind::kPulseaudio);
    EXPECT_STREQ(e.operation, "pa_stream_peek");
    EXPECT_TRUE(e.stream.present);
  }
}

}  // namespace
}  // namespace loopcap
