// The reconnect policy under arbitrary sequences of device changes, lost connections,
// failed activations, recoveries and clock jumps: each attempt line follows the schedule
// (its number, the elapsed time, the wait slept before the next try), the 60 s budget is
// never overrun, and a sequence ends exactly once: recovered, or fatal (with the failed line
// only when the budget ran out), after which nothing more happens.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/reconnect_policy.h"
#include "diag/audio_backend.h"
#include "diag/classify.h"
#include "fake_audio.h"
#include "fuzz_check.h"
#include "ports/running.h"
#include "status_capture.h"

using namespace loopcap;

namespace {

// Errors a lost connection or a failed activation may carry; some are not worth a retry.
DiagnosticError AnError(FuzzedDataProvider& input, ErrorStage stage) {
  static constexpr uint32_t kCodes[] = {0x88890004, 0x88890010, 0x80070490, 0x88890026,
                                        0x80070005, 0x80004005, 0x8889000A, 0x88890003};
  const uint32_t code = kCodes[input.ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)];
  return ClassifyHresult(code, CaptureSource::kMic, stage, "GetBuffer");
}

int64_t SleptMs(testing::FakeAudioPlatform& platform, size_t& seen) {
  const std::vector<std::string> calls = platform.Calls();
  int64_t total = 0;
  for (; seen < calls.size(); ++seen) {
    if (calls[seen].rfind("Sleep ", 0) == 0) total += std::stoll(calls[seen].substr(6));
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  SetPlatformBackend(WasapiBackend());
  testing::StatusCapture status;
  testing::FakeClock clock;
  testing::FakeAudioPlatform platform(clock);
  g_running = true;
  ReconnectPolicy policy(CaptureSource::kMic, clock, platform);
  size_t lines_seen = 0;
  size_t calls_seen = 0;
  int32_t expected_attempt = 1;  // of the next attempt line in a sequence
  bool in_sequence = false;

  while (input.remaining_bytes() > 0) {
    int64_t slept = 0;
    std::optional<ReconnectPolicy::Decision> decision;
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        (void)policy.AcceptDeviceChange();
        break;
      case 1:
        clock.AdvanceMs(input.ConsumeIntegralInRange<uint64_t>(0, 30'000));
        break;
      case 2: {
        if (in_sequence) break;  // a lost connection ends a streaming one
        DiagnosticError error = AnError(input, ErrorStage::kRuntime);
        decision = policy.AfterLostConnection(error);
        break;
      }
      case 3: {
        if (!in_sequence) break;  // activations fail only within a sequence here
        DiagnosticError record = AnError(input, ErrorStage::kStart);
        EndpointContext context;
        decision = policy.AfterFailedActivation(record, context);
        break;
      }
      default:
        if (!in_sequence) break;
        policy.OnConnected();
        break;
    }
    slept = SleptMs(platform, calls_seen);

    const std::vector<std::string> lines = status.Lines();
    std::vector<nlohmann::json> fresh;
    for (; lines_seen < lines.size(); ++lines_seen) {
      fresh.push_back(nlohmann::json::parse(lines[lines_seen]));
    }
    for (const nlohmann::json& line : fresh) {
      const std::string kind = line.value("status", "");
      FUZZ_CHECK(line["code"] == "CAPTURE_STATUS");
      if (kind == "reconnect_started") {
        FUZZ_CHECK(line["attempt"] == expected_attempt);
        FUZZ_CHECK(line["attempt"].get<int>() <= kMaxReconnectAttempts);
        const int64_t elapsed = line.value("elapsed_ms", int64_t{0});
        FUZZ_CHECK(elapsed < kReconnectBudgetMs);
        FUZZ_CHECK(slept == *ReconnectDelay(expected_attempt, elapsed));
        ++expected_attempt;
        in_sequence = true;
      } else if (kind == "reconnect_recovered") {
        FUZZ_CHECK(in_sequence);
        in_sequence = false;
        expected_attempt = 1;
      } else {
        FUZZ_CHECK(kind == "reconnect_failed");
        FUZZ_CHECK(line.value("elapsed_ms", int64_t{0}) >= kReconnectBudgetMs);
        FUZZ_CHECK(decision == ReconnectPolicy::Decision::kFatal);
      }
    }
    FUZZ_CHECK(fresh.size() <= 1);
    if (decision == ReconnectPolicy::Decision::kReconnect) FUZZ_CHECK(fresh.size() == 1);
    if (decision == ReconnectPolicy::Decision::kFatal) return 0;  // the one terminal outcome
  }
  return 0;
}
