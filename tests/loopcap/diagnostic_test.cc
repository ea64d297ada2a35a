#include "diag/diagnostic.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "diag/classify.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::StatusCapture;

TEST(StatusLines, ExampleLinesByteForByte) {
  StatusCapture capture;
  EmitFailure(MakeDiagnosticError(DiagnosticCode::kOutputWriteFailed, {CaptureSource::kMic, true},
                                  ErrorStage::kWrite, nullptr));
  ReportCaptureStatus(
      ClassifyHresult(kAudclntSBufferEmpty, CaptureSource::kSystem, ErrorStage::kRead, "GetBuffer"),
      StatusKind::kNone, {});
  EmitCodeLine("RECORDING_STARTED");
  EmitCodeLine("RECORDING_STOPPED");
  const std::vector<std::string> expected = {
      R"({"code":"OUTPUT_WRITE_FAILED","message":"Failed to write output.","stream":"mic",)"
      R"("domain":"local_output","stage":"write","reason":"backend_unavailable",)"
      R"("recoverable":false,"raw_code":"OUTPUT_WRITE_FAILED","backend":"wasapi"})"
      "\n",
      R"({"code":"CAPTURE_STATUS","message":"No audio data available.","stream":"system",)"
      R"("domain":"local_capture","stage":"read","reason":"no_audio_data","recoverable":true,)"
      R"("raw_code":"CAPTURE_STATUS","platform_code":"0x08890001",)"
      R"("platform_code_name":"AUDCLNT_S_BUFFER_EMPTY","backend":"wasapi",)"
      R"("operation":"GetBuffer","status":"no_audio_data"})"
      "\n",
      "{\"code\":\"RECORDING_STARTED\"}\n",
      "{\"code\":\"RECORDING_STOPPED\"}\n",
  };
  EXPECT_EQ(capture.Lines(), expected);
}

TEST(StatusLines, OptionalKeysAndFallbackWords) {
  DiagnosticError bare;  // code none, no stream, no platform code, no name, no operation
  bare.stage = static_cast<ErrorStage>(200);
  bare.reason = static_cast<ErrorReason>(19);
  bare.domain = static_cast<ErrorDomain>(9);
  bare.backend = static_cast<BackendKind>(4);
  EXPECT_EQ(FormatDiagnosticLine("X", "m", bare, nullptr, StatusKind::kNone, {}),
            R"({"code":"X","message":"m","domain":"local_capture","stage":"unknown",)"
            R"("reason":"unknown","recoverable":false,"raw_code":"CAPTURE_FAILED",)"
            R"("backend":"unknown"})"
            "\n");

  DiagnosticError full;
  full.code = DiagnosticCode::kDeviceNotAvailable;
  full.stream = {static_cast<CaptureSource>(7), true};
  full.platform_code = 0x8890001;
  full.platform_code_name = "";  // empty names and operations are left out too
  full.operation = "";
  full.stage = ErrorStage::kUnknown;
  full.reason = ErrorReason::kUnknown;
  const std::string line =
      FormatDiagnosticLine("C", "m", full, "RAW", static_cast<StatusKind>(16), {2, 0, 0});
  EXPECT_EQ(line,
            R"({"code":"C","message":"m","stream":"","domain":"local_capture","stage":"unknown",)"
            R"("reason":"unknown","recoverable":false,"raw_code":"RAW",)"
            R"("platform_code":"0x08890001","backend":"wasapi","status":"","attempt":2})"
            "\n");
}

TEST(StatusLines, DetailAndVocabularyTables) {
  DiagnosticError error;
  error.platform_code = 0x80070005;
  const std::string line =
      FormatDiagnosticLine("C", "m", error, nullptr, StatusKind::kReconnectStarted, {3, 10, 61000});
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["platform_code"], "0x80070005");
  EXPECT_EQ(json["status"], "reconnect_started");
  EXPECT_EQ(json["attempt"], 3);
  EXPECT_EQ(json["max_attempts"], 10);
  EXPECT_EQ(json["elapsed_ms"], 61000);

  const char* stages[] = {"preflight", "permission", "device_open", "format",
                          "start",     "read",       "resample",    "write",
                          "runtime",   "reconnect",  "stop",        "unknown"};
  for (uint8_t i = 0; i < 12; ++i) EXPECT_STREQ(StageWord(static_cast<ErrorStage>(i)), stages[i]);
  EXPECT_STREQ(ReasonWord(ErrorReason::kAudioServiceUnavailable), "audio_service_unavailable");
  EXPECT_STREQ(ReasonWord(ErrorReason::kUnknown), "unknown");
  EXPECT_STREQ(StatusWord(StatusKind::kAecFallbackToRawMic), "aec_fallback_to_raw_mic");
  EXPECT_STREQ(StatusWord(StatusKind::kUserStopped), "user_stopped");
  EXPECT_STREQ(BackendWord(BackendKind::kWindowsSystemAec), "windows_system_aec");
  EXPECT_STREQ(LookupDiagnosticCode(DiagnosticCode::kNone).code, "CAPTURE_FAILED");
  EXPECT_STREQ(LookupDiagnosticCode(static_cast<DiagnosticCode>(8)).message,
               "Audio capture failed.");
  EXPECT_STREQ(LookupDiagnosticCode(DiagnosticCode::kResampleFailed).message,
               "Audio resampling failed.");
  EXPECT_STREQ(LookupDiagnosticCode(DiagnosticCode::kMicPermissionDenied).message,
               "Microphone permission not granted.");
}

TEST(ReportCaptureStatus, StatusAndMessageFollowTheReason) {
  const struct {
    ErrorReason reason;
    const char* message;
    const char* status;  // null: no status key
  } cases[] = {
      {ErrorReason::kDeviceInvalidated, "Audio device invalidated; reconnecting.", nullptr},
      {ErrorReason::kResourcesInvalidated, "Audio resources invalidated; reconnecting.", nullptr},
      {ErrorReason::kAudioServiceUnavailable, "Windows audio service unavailable.", nullptr},
      {ErrorReason::kNoAudioData, "No audio data available.", "no_audio_data"},
      {ErrorReason::kSilentPacket, "Silent audio packet.", "silent_packet"},
      {ErrorReason::kDataDiscontinuity, "Audio data discontinuity.", "data_discontinuity"},
      {ErrorReason::kTimestampError, "Audio timestamp error.", "timestamp_error"},
      {ErrorReason::kUserStopped, "Audio capture status.", "user_stopped"},
      {ErrorReason::kBufferError, "Audio capture status.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ReasonWord(c.reason));
    StatusCapture capture;
    DiagnosticError error;
    error.reason = c.reason;
    ReportCaptureStatus(error, StatusKind::kNone, {});
    const auto json = nlohmann::json::parse(capture.Lines().at(0));
    EXPECT_EQ(json["code"], "CAPTURE_STATUS");
    EXPECT_EQ(json["raw_code"], "CAPTURE_STATUS");
    EXPECT_EQ(json["message"], c.message);
    if (c.status) {
      EXPECT_EQ(json["status"], c.status);
    } else {
      EXPECT_FALSE(json.contains("status"));
    }
  }
  StatusCapture capture;
  DiagnosticError error;
  error.reason = ErrorReason::kNoAudioData;
  ReportCaptureStatus(error, StatusKind::kAecEnabled, {});  // a given status wins
  EXPECT_EQ(nlohmann::json::parse(capture.Lines().at(0))["status"], "aec_enabled");
}

TEST(StatusLines, ConcurrentPrintersNeverInterleave) {
  // Real stderr is replaced by a sink that writes in small pieces, as a slow pipe might;
  // the shared lock must still keep every line whole.
  class PiecewiseOutput final : public StatusOutput {
   public:
    void WriteAndFlush(std::string_view text) override {
      for (char c : text) {
        text_.push_back(c);
        if (c == ',') std::this_thread::yield();
      }
    }
    std::string text_;
  } output;
  StatusOutput* previous = SetStatusOutput(&output);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      DiagnosticError error =
          ClassifyHresult(0x88890004, CaptureSource::kMic, ErrorStage::kRead, "GetBuffer");
      for (int i = 0; i < kLinesEach; ++i) {
        if (t % 2 == 0) {
          ReportCaptureStatus(error, StatusKind::kNone, {i + 1, 0, 0});
        } else {
          EmitCodeLine("RECORDING_STARTED");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  SetStatusOutput(previous);
  size_t lines = 0;
  size_t start = 0;
  for (size_t end; (end = output.text_.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = nlohmann::json::parse(output.text_.substr(start, end - start), nullptr,
                                            /*allow_exceptions=*/false);
    ASSERT_FALSE(line.is_discarded()) << output.text_.substr(start, end - start);
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLinesEach});
  EXPECT_EQ(start, output.text_.size());
}

}  // namespace
}  // namespace loopcap
