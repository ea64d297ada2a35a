// Reconnection timelines on the fake clock: a capture thread loses its connection and the
// test scripts what each following activation does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/capture_thread.h"
#include "capture/reconnect_policy.h"
#include "diag/audio_backend.h"
#include "diag/pulse_classify.h"
#include "fake_audio.h"
#include "ports/running.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::ConnectionScript;
using testing::FakeAudioPlatform;
using testing::FakeClock;
using testing::PassThroughTransform;
using testing::StatusCapture;
using testing::Wake;

constexpr uint32_t kNotFound = 0x80070490;  // no default device: device_unavailable

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { g_running = true; }
  void TearDown() override { g_running = true; }

  static ConnectionScript Streaming(std::vector<Wake> wakes) {
    ConnectionScript script;
    script.wakes.assign(wakes.begin(), wakes.end());
    return script;
  }
  static ConnectionScript FailingActivation(uint32_t hr) {
    ConnectionScript script;
    script.failures["GetDefaultAudioEndpoint"] = hr;
    return script;
  }
  static Wake DeviceChange(uint64_t advance_ms = 0) {
    Wake wake;
    wake.outcome = WaitOutcome::kDeviceChange;
    wake.advance_ms = advance_ms;
    return wake;
  }
  static Wake OnePacket() {
    Wake wake;
    wake.packets = {{320, 0, 0, 0}};
    wake.advance_ms = 20;
    return wake;
  }

  void Run() {
    CaptureServices services{&platform_, &clock_,
                             [] { return std::make_unique<PassThroughTransform>(); }};
    auto handle = StartCaptureThread<AudioFrame>(CaptureSource::kMic, queue_, active_, first_error_,
                                                 services);
    startup_ = handle.startup.get();
    handle.thread.join();
  }

  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> lines;
    for (const auto& line : status_.Lines()) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Each wait, however many pieces it was slept in.
  std::vector<std::string> Sleeps() {
    std::vector<std::string> sleeps;
    uint64_t total = 0;
    for (const auto& call : platform_.Calls()) {
      if (call.rfind("Sleep ", 0) == 0) {
        total += std::stoull(call.substr(6));
        continue;
      }
      if (total != 0) sleeps.push_back("Sleep " + std::to_string(total));
      total = 0;
    }
    if (total != 0) sleeps.push_back("Sleep " + std::to_string(total));
    return sleeps;
  }

  FakeClock clock_;
  FakeAudioPlatform platform_{clock_};
  FrameQueue<AudioFrame> queue_;
  std::atomic<uint32_t> active_{0};
  FirstErrorSlot first_error_;
  StatusCapture status_;
  DiagnosticError startup_;
};

TEST_F(ReconnectTest, AllAttemptsFailForTheWholeBudget) {
  platform_.scripts.push_back(Streaming({OnePacket(), DeviceChange()}));
  for (int i = 0; i < 20; ++i) platform_.scripts.push_back(FailingActivation(kNotFound));
  Run();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 11u);
  std::vector<int64_t> elapsed;
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["message"], "WASAPI reconnect attempt.");
    EXPECT_EQ(lines[i]["status"], "reconnect_started");
    EXPECT_EQ(lines[i]["stage"], "reconnect");
    EXPECT_EQ(lines[i]["attempt"], i + 1);
    EXPECT_EQ(lines[i]["max_attempts"], 10);
    elapsed.push_back(lines[i].value("elapsed_ms", int64_t{0}));
  }
  // The first attempt is the lost connection itself, the rest failed activations.
  EXPECT_EQ(lines[0]["reason"], "device_invalidated");
  EXPECT_EQ(lines[0]["operation"], "DeviceNotification");
  EXPECT_EQ(lines[1]["reason"], "device_unavailable");
  EXPECT_EQ(lines[1]["operation"], "GetDefaultAudioEndpoint");
  EXPECT_EQ(elapsed,
            (std::vector<int64_t>{0, 0, 1000, 3000, 8000, 18000, 28000, 38000, 48000, 58000}));
  EXPECT_EQ(Sleeps(), (std::vector<std::string>{"Sleep 1000", "Sleep 2000", "Sleep 5000",
                                                "Sleep 10000", "Sleep 10000", "Sleep 10000",
                                                "Sleep 10000", "Sleep 10000", "Sleep 2000"}));
  EXPECT_EQ(lines[10]["message"], "WASAPI reconnect failed.");
  EXPECT_EQ(lines[10]["status"], "reconnect_failed");
  EXPECT_EQ(lines[10]["attempt"], 11);
  EXPECT_EQ(lines[10]["elapsed_ms"], 60000);
  const auto error = first_error_.Get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->stage, ErrorStage::kReconnect);
  EXPECT_EQ(error->code, DiagnosticCode::kDeviceNotAvailable);
  EXPECT_FALSE(g_running.load());
}

// The same policy over PulseAudio: the server gone for good, then a server that comes back.
// Every line speaks the sound server's words; none claims a Windows call or error.
class PulseReconnectTest : public ReconnectTest {
 protected:
  void SetUp() override {
    ReconnectTest::SetUp();
    SetPlatformBackend(PulseAudioBackend());
  }
  void TearDown() override {
    SetPlatformBackend(WasapiBackend());
    ReconnectTest::TearDown();
  }
  static ConnectionScript ServerDiesAfterOnePacket() {
    Wake dead;
    dead.first_size_hr = kPaErrConnectionTerminated;
    return Streaming({OnePacket(), dead});
  }
  static ConnectionScript Refused() {
    ConnectionScript script;
    script.failures["CoCreateInstance"] = kPaErrConnectionRefused;
    return script;
  }
};

TEST_F(PulseReconnectTest, ServerGoneForGoodSpendsTheBudgetInItsOwnWords) {
  platform_.scripts.push_back(ServerDiesAfterOnePacket());
  for (int i = 0; i < 20; ++i) platform_.scripts.push_back(Refused());
  Run();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 11u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["backend"], "pulseaudio");
    EXPECT_EQ(line["reason"], "audio_service_unavailable");
    EXPECT_TRUE(line["recoverable"]);
    EXPECT_EQ(line["code"], "CAPTURE_STATUS");
  }
  EXPECT_EQ(lines[0]["message"], "PulseAudio reconnect attempt.");
  EXPECT_EQ(lines[0]["operation"], "pa_stream_readable_size");
  EXPECT_EQ(lines[0]["platform_code"], "0x0000000B");
  EXPECT_EQ(lines[0]["platform_code_name"], "PA_ERR_CONNECTIONTERMINATED");
  EXPECT_EQ(lines[1]["operation"], "pa_context_connect");
  EXPECT_EQ(lines[1]["platform_code_name"], "PA_ERR_CONNECTIONREFUSED");
  EXPECT_EQ(lines[9]["attempt"], 10);
  EXPECT_EQ(lines[9]["elapsed_ms"], 58000);
  EXPECT_EQ(lines[10]["message"], "PulseAudio reconnect failed.");
  EXPECT_EQ(lines[10]["status"], "reconnect_failed");
  EXPECT_EQ(lines[10]["elapsed_ms"], 60000);
  const auto error = first_error_.Get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, DiagnosticCode::kCaptureFailed);
  EXPECT_EQ(error->stage, ErrorStage::kReconnect);
  EXPECT_EQ(error->backend, BackendKind::kPulseaudio);
  EXPECT_FALSE(g_running.load());
}

TEST_F(PulseReconnectTest, ServerBackAtTheThirdAttemptRecovers) {
  platform_.scripts.push_back(ServerDiesAfterOnePacket());
  platform_.scripts.push_back(Refused());
  platform_.scripts.push_back(Streaming({OnePacket()}));
  Run();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["message"], "PulseAudio reconnect recovered.");
  EXPECT_EQ(lines[2]["status"], "reconnect_recovered");
  EXPECT_EQ(lines[2]["operation"], "pa_stream_cork");
  EXPECT_EQ(lines[2]["attempt"], 2);
  EXPECT_EQ(lines[2]["backend"], "pulseaudio");
  EXPECT_FALSE(lines[2].contains("platform_code"));
  EXPECT_FALSE(first_error_.Get().has_value());
}

// A microphone whose wake-ups bring no audio (a dead audio service can do that) is lost
// after 2 s and reconnected; the loopback is left alone, since it rightly brings nothing
// while nothing plays.
TEST_F(ReconnectTest, MicrophoneWakingWithoutAudioFor2SecondsIsReconnected) {
  for (const CaptureSource source : {CaptureSource::kMic, CaptureSource::kSystem}) {
    SCOPED_TRACE(StreamWord(source));
    StatusCapture status;
    FakeAudioPlatform platform(clock_);
    ConnectionScript script;
    script.wakes.push_back(OnePacket());
    for (int i = 0; i < 300; ++i) {  // 3 s of wake-ups without packets
      Wake empty;
      empty.advance_ms = 10;
      script.wakes.push_back(empty);
    }
    platform.scripts.push_back(script);
    platform.scripts.push_back(Streaming({OnePacket()}));
    g_running = true;
    FrameQueue<AudioFrame> queue;
    std::atomic<uint32_t> active{0};
    FirstErrorSlot first_error;
    CaptureServices services{&platform, &clock_,
                             [] { return std::make_unique<PassThroughTransform>(); }};
    auto handle = StartCaptureThread<AudioFrame>(source, queue, active, first_error, services);
    handle.startup.get();
    handle.thread.join();
    std::vector<nlohmann::json> lines;
    for (const auto& line : status.Lines()) lines.push_back(nlohmann::json::parse(line));
    if (source == CaptureSource::kMic) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0]["status"], "reconnect_started");
      EXPECT_EQ(lines[0]["code"], "CAPTURE_STATUS");
      EXPECT_EQ(lines[0]["reason"], "device_unavailable");
      EXPECT_EQ(lines[0]["operation"], "GetBuffer");
      EXPECT_FALSE(lines[0].contains("platform_code"));
      EXPECT_EQ(lines[1]["status"], "reconnect_recovered");
      EXPECT_EQ(platform.connections, 2);
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(platform.connections, 1);
    }
    EXPECT_FALSE(first_error.Get());
  }
}

TEST_F(ReconnectTest, RecoversAtTheThirdAttemptAndStartsAFreshBudgetNextTime) {
  platform_.scripts.push_back(Streaming({OnePacket(), DeviceChange()}));
  platform_.scripts.push_back(FailingActivation(kNotFound));
  platform_.scripts.push_back(FailingActivation(0x88890010));  // audio service not running
  platform_.scripts.push_back(Streaming({OnePacket(), DeviceChange(600)}));
  platform_.scripts.push_back(Streaming({OnePacket()}));
  Run();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3]["message"], "WASAPI reconnect recovered.");
  EXPECT_EQ(lines[3]["status"], "reconnect_recovered");
  EXPECT_EQ(lines[3]["attempt"], 3);
  EXPECT_EQ(lines[3]["reason"], "device_invalidated");
  EXPECT_EQ(lines[3]["operation"], "Start");
  EXPECT_EQ(lines[3]["elapsed_ms"], 3000);
  EXPECT_EQ(lines[4]["attempt"], 1);  // the next loss is a new sequence
  EXPECT_FALSE(lines[4].contains("elapsed_ms"));
  EXPECT_EQ(lines[5]["status"], "reconnect_recovered");
  EXPECT_EQ(lines[5]["attempt"], 1);
  EXPECT_FALSE(first_error_.Get());
  EXPECT_EQ(startup_.code, DiagnosticCode::kNone);
}

// The echo canceller measures each device's rate afresh on a new connection: the first
// frame of each connection says it is one.
TEST_F(ReconnectTest, TheFirstFrameOfEachConnectionSaysSo) {
  Wake packet;
  packet.packets = {{kInternalFrameSamples, 0, 0, 0}};
  packet.advance_ms = 10;
  ConnectionScript first = Streaming({packet, packet, DeviceChange()});
  ConnectionScript second = Streaming({packet, packet});
  for (ConnectionScript* script : {&first, &second}) {
    script->format = {kWaveFormatPcm, 1, kInternalSampleRate, 2 * kInternalSampleRate, 2, 16};
    platform_.scripts.push_back(*script);
  }
  FrameQueue<InternalAudioFrame> queue;
  CaptureServices services{&platform_, &clock_,
                           [] { return std::make_unique<PassThroughTransform>(); }};
  auto handle = StartCaptureThread<InternalAudioFrame>(CaptureSource::kMic, queue, active_,
                                                       first_error_, services);
  handle.startup.get();
  handle.thread.join();
  std::vector<bool> starts;
  while (auto frame = queue.TryPop()) starts.push_back(frame->timing.connection_start);
  EXPECT_EQ(starts, (std::vector<bool>{true, false, true, false}));
}

TEST_F(ReconnectTest, BurstOfDeviceChangesWithin500MsCostsOneReconnection) {
  platform_.scripts.push_back(Streaming({OnePacket(), DeviceChange()}));
  platform_.scripts.push_back(Streaming({DeviceChange(100), DeviceChange(300), OnePacket()}));
  Run();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);  // one attempt, one recovery
  EXPECT_EQ(lines[0]["status"], "reconnect_started");
  EXPECT_EQ(lines[1]["status"], "reconnect_recovered");
  EXPECT_EQ(platform_.connections, 2);
}

TEST_F(ReconnectTest, NonRetryableErrorsGiveNoReconnectLine) {
  {
    SCOPED_TRACE("lost with out-of-order");
    Wake broken;
    broken.first_size_hr = 0x88890007;
    platform_.scripts.push_back(Streaming({OnePacket(), broken}));
    Run();
    EXPECT_TRUE(status_.Lines().empty());
    EXPECT_EQ(first_error_.Get()->reason, ErrorReason::kInternalStateError);
    EXPECT_EQ(platform_.connections, 1);
  }
}

TEST_F(ReconnectTest, NonRetryableActivationFailureDuringReconnectEndsWithoutAFailedLine) {
  platform_.scripts.push_back(Streaming({OnePacket(), DeviceChange()}));
  platform_.scripts.push_back(FailingActivation(kEAccessDenied));
  Run();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);  // only the first attempt line
  const auto error = first_error_.Get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, DiagnosticCode::kMicPermissionDenied);
  EXPECT_EQ(error->stage, ErrorStage::kPermission);  // its own stage
  EXPECT_EQ(platform_.CallsAmong({"#1 ReleaseEnumerator"}).size(), 1u);
}

// The stop cuts the 1000 ms wait short within one 50 ms piece.
TEST_F(ReconnectTest, StopDuringAReconnectWaitEndsTheWaitWithoutMoreLines) {
  platform_.scripts.push_back(Streaming({OnePacket(), DeviceChange()}));
  platform_.scripts.push_back(FailingActivation(kNotFound));
  platform_.stop_run_on_sleep = true;
  Run();
  EXPECT_EQ(status_.Lines().size(), 2u);  // attempts 1 and 2, then the stop
  EXPECT_EQ(Sleeps(), std::vector<std::string>{"Sleep 50"});
  EXPECT_EQ(platform_.connections, 2);
  EXPECT_FALSE(first_error_.Get());
}

TEST(ReconnectPolicy, SummaryCountsFromTheStartOfTheSequence) {
  FakeClock clock;
  FakeAudioPlatform platform(clock);
  ReconnectPolicy policy(CaptureSource::kSystem, clock, platform);
  StatusCapture status;
  DiagnosticError error =
      ClassifyHresult(0x88890026, CaptureSource::kSystem, ErrorStage::kRead, "GetBuffer");
  EXPECT_EQ(policy.AfterLostConnection(error), ReconnectPolicy::Decision::kReconnect);
  EXPECT_TRUE(policy.reconnecting());
  EXPECT_EQ(policy.attempt(), 2);
  clock.AdvanceMs(1234);
  const StatusDetail summary = policy.ReconnectSummary(2);
  EXPECT_EQ(summary.elapsed_ms, 1234);
  EXPECT_EQ(summary.max_attempts, 10);
  EXPECT_TRUE(policy.AcceptDeviceChange());
  clock.AdvanceMs(499);
  EXPECT_FALSE(policy.AcceptDeviceChange());
  clock.AdvanceMs(1);
  EXPECT_TRUE(policy.AcceptDeviceChange());
}

}  // namespace
}  // namespace loopcap
