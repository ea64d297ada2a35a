#include "capture/capture_thread.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/drop_report.h"
#include "fake_audio.h"
#include "platform/linux/soxr_resampler.h"
#include "ports/running.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::ConnectionScript;
using testing::FakeAudioPlatform;
using testing::FakeClock;
using testing::FakePacket;
using testing::PassThroughTransform;
using testing::StatusCapture;
using testing::Wake;

constexpr uint64_t kMs = 1'000'000;

// One capture thread over scripted connections, run to its end.
class CaptureThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { g_running = true; }
  void TearDown() override { g_running = true; }

  void Run(CaptureSource source = CaptureSource::kMic) {
    CaptureServices services{&platform_, &clock_, make_transform_};
    CaptureThreadHandle handle =
        StartCaptureThread<AudioFrame>(source, queue_, active_, first_error_, services);
    EXPECT_EQ(active_.load() <= 1, true);
    startup_ = handle.startup.get();
    handle.thread.join();
    while (auto frame = queue_.Pop()) frames_.push_back(*frame);  // closed by the thread
  }

  // The status lines, parsed.
  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> lines;
    for (const auto& line : status_.Lines()) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  static Wake Packets(std::vector<FakePacket> packets, uint64_t advance_ms = 10) {
    Wake wake;
    wake.packets = std::move(packets);
    wake.advance_ms = advance_ms;
    return wake;
  }
  static Wake Outcome(WaitOutcome outcome, uint64_t advance_ms = 0) {
    Wake wake;
    wake.outcome = outcome;
    wake.advance_ms = advance_ms;
    return wake;
  }

  FakeClock clock_;
  FakeAudioPlatform platform_{clock_};
  std::function<std::unique_ptr<ResamplerTransform>()> make_transform_ = [] {
    return std::make_unique<PassThroughTransform>();
  };
  FrameQueue<AudioFrame> queue_;
  std::atomic<uint32_t> active_{0};
  FirstErrorSlot first_error_;
  StatusCapture status_;
  DiagnosticError startup_;
  std::vector<AudioFrame> frames_;
};

TEST_F(CaptureThreadTest, PacketsBecomeContinuousFramesStampedFromDeviceTime) {
  ConnectionScript script;
  // 160-frame packets at 16 kHz, device time 10 ms apart, two per wake-up.
  for (int w = 0; w < 5; ++w) {
    script.wakes.push_back(Packets({{160, 0, 5'000'000u + 200'000u * w, int16_t(320 * w)},
                                    {160, 0, 5'100'000u + 200'000u * w, int16_t(320 * w + 160)}}));
  }
  platform_.scripts.push_back(script);
  Run();
  EXPECT_EQ(startup_.code, DiagnosticCode::kNone);
  EXPECT_EQ(startup_.stage, ErrorStage::kStart);
  ASSERT_EQ(frames_.size(), 5u);
  for (size_t i = 0; i < frames_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames_[i].source, CaptureSource::kMic);
    EXPECT_EQ(frames_[i].timestamp_ns, 500 * kMs + 20 * kMs * i);
    EXPECT_EQ(frames_[i].samples[0], static_cast<int16_t>(320 * i));
    EXPECT_EQ(frames_[i].samples[319], static_cast<int16_t>(320 * i + 319));
  }
  EXPECT_TRUE(status_.Lines().empty());
  EXPECT_FALSE(first_error_.Get());
  const auto calls = platform_.CallsAmong({"AvSetMm", "AvRevert", "CoUninitialize"});
  EXPECT_EQ(calls, (std::vector<std::string>{"AvSetMmThreadCharacteristicsW",
                                             "AvRevertMmThreadCharacteristics", "CoUninitialize"}));
}

TEST_F(CaptureThreadTest, ResampledPacketsOf441FramesGiveFramesExactly20MsApart) {
  make_transform_ = [] { return linux_audio::CreateSoxrResamplerTransform(); };
  ConnectionScript script;
  script.format = MixFormat{kWaveFormatPcm, 2, 44100, 44100 * 4, 4, 16};
  for (int p = 0; p < 100; ++p) {
    script.wakes.push_back(Packets({{441, 0, 10'000'000u + 100'000u * p, 0}}));
  }
  platform_.scripts.push_back(script);
  Run();
  ASSERT_GE(frames_.size(), 49u);
  EXPECT_LE(frames_.size(), 51u);
  for (size_t i = 1; i < frames_.size(); ++i) {
    EXPECT_EQ(frames_[i].timestamp_ns - frames_[i - 1].timestamp_ns, 20 * kMs) << i;
  }
}

TEST_F(CaptureThreadTest, FlagsAreReportedAtMostEvery10SecondsAndSilenceIsZeros) {
  ConnectionScript script;
  const uint32_t kAll =
      kBufferFlagsSilent | kBufferFlagsDataDiscontinuity | kBufferFlagsTimestampError;
  script.wakes.push_back(Packets({{320, kAll, 1'000'000, 5}}));
  script.wakes.push_back(Packets({{320, kBufferFlagsSilent, 50'000'000, 5}}, 4'000));
  script.wakes.push_back(Packets({{320, kBufferFlagsSilent, 0, 5}}, 7'000));  // 11 s later
  platform_.scripts.push_back(script);
  Run();
  ASSERT_EQ(frames_.size(), 3u);
  for (const AudioFrame& frame : frames_) EXPECT_EQ(frame.samples[100], 0);
  std::vector<std::string> statuses;
  for (const auto& line : Lines()) {
    EXPECT_EQ(line["operation"], "GetBuffer");
    EXPECT_EQ(line["stage"], "read");
    EXPECT_EQ(line["recoverable"], true);
    statuses.push_back(line["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"silent_packet", "data_discontinuity",
                                                "timestamp_error", "silent_packet"}));
  // A timestamp error or a zero position stamps the frame with the time it was read.
  EXPECT_EQ(frames_[0].timestamp_ns, (1'000 + 10) * kMs);
  EXPECT_EQ(frames_[1].timestamp_ns, 5'000 * kMs);
  EXPECT_EQ(frames_[2].timestamp_ns, (1'000 + 10 + 4'000 + 7'000) * kMs);
}

TEST_F(CaptureThreadTest, SilenceIsReportedAfter30SecondsAndEvery30SecondsAfter) {
  ConnectionScript script;
  for (int i = 0; i < 400; ++i) script.wakes.push_back(Outcome(WaitOutcome::kTimeout));  // 80 s
  Wake empty;
  empty.first_size_hr = kAudclntSBufferEmpty;
  script.wakes.push_back(empty);
  platform_.scripts.push_back(script);
  Run(CaptureSource::kSystem);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);  // at 30.2 s and 60.4 s; 80 s is not 30 s after the second
  for (const auto& line : lines) {
    EXPECT_EQ(line["message"], "No audio data available.");
    EXPECT_EQ(line["operation"], "WaitForMultipleObjects");
    EXPECT_EQ(line["stream"], "system");
  }
  EXPECT_TRUE(frames_.empty());
}

TEST_F(CaptureThreadTest, EmptyReadsReportNoDataWithTheirOperation) {
  ConnectionScript script;
  Wake first;
  first.first_size_hr = kAudclntSBufferEmpty;
  first.advance_ms = 31'000;
  script.wakes.push_back(first);
  script.wakes.push_back(Packets({{320, 0, 0, 0, kAudclntSBufferEmpty}}, 31'000));
  platform_.scripts.push_back(script);
  // The loopback: a microphone waking this long without audio is reconnected instead.
  Run(CaptureSource::kSystem);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["operation"], "GetNextPacketSize");
  EXPECT_EQ(lines[0]["platform_code_name"], "AUDCLNT_S_BUFFER_EMPTY");
  EXPECT_EQ(lines[1]["operation"], "GetBuffer");
}

TEST_F(CaptureThreadTest, StopPadsThePartialFrame) {
  ConnectionScript script;
  script.wakes.push_back(Packets({{400, 0, 2'000'000, 1}}));
  platform_.scripts.push_back(script);
  Run();
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1].samples[79], 400);
  EXPECT_EQ(frames_[1].samples[80], 0);
  EXPECT_EQ(frames_[1].timestamp_ns, frames_[0].timestamp_ns + 20 * kMs);
  EXPECT_EQ(active_.load(), 0u);
}

// A stalled writer: the queue keeps the newest frames up to its cap and says so, at most
// once per 10 s, while the capture thread never waits. What was dropped after a line goes
// out once 10 s have passed, also when the writer has caught up and nothing more is dropped
// (else a host would hear of it only at the next stall or the end of the run).
TEST_F(CaptureThreadTest, StalledWriterDropsTheOldestFramesAndReportsIt) {
  FrameQueue<AudioFrame> small(4);
  ConnectionScript script;
  for (int i = 0; i < 20; ++i) {
    script.wakes.push_back(Packets({{320, 0, 0, static_cast<int16_t>(i)}}, 1'000));
  }
  // The writer catches up after the twelfth frame (at 12 s) and keeps up from then on.
  std::vector<int16_t> read;
  for (size_t i = 12; i < script.wakes.size(); ++i) {
    script.wakes[i].gate = [&] {
      while (small.size() > 0) read.push_back(small.Pop()->samples[0]);
    };
  }
  platform_.scripts.push_back(script);
  CaptureServices services{&platform_, &clock_, make_transform_};
  auto handle = StartCaptureThread<AudioFrame>(CaptureSource::kSystem, small, active_, first_error_,
                                               services);
  handle.thread.join();
  ASSERT_GE(read.size(), 5u);
  // The newest four were kept, and nothing after them was lost.
  EXPECT_EQ(std::vector<int16_t>(read.begin(), read.begin() + 5),
            (std::vector<int16_t>{8, 9, 10, 11, 12}));
  EXPECT_EQ(small.dropped(), 8u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["operation"], "FrameQueue.Push");
  EXPECT_EQ(lines[0]["domain"], "local_output");
  EXPECT_EQ(lines[0]["reason"], "buffer_error");
  EXPECT_EQ(lines[0]["stream"], "system");
  EXPECT_EQ(lines[0]["dropped_ms"], 20);   // the first drop, at 5 s
  EXPECT_EQ(lines[1]["dropped_ms"], 140);  // the other 7, 10 s later
  EXPECT_FALSE(small.TakeDropsToReport(20'000'000'000, kQueueOverflowReportSpacingNs, true));
  EXPECT_FALSE(first_error_.Get());
}

TEST_F(CaptureThreadTest, NotRunningAtStartOpensNothing) {
  g_running = false;
  Run();
  EXPECT_EQ(startup_.code, DiagnosticCode::kCaptureFailed);
  EXPECT_EQ(startup_.stage, ErrorStage::kStart);
  EXPECT_EQ(startup_.operation, nullptr);
  EXPECT_EQ(platform_.connections, 0);
}

TEST_F(CaptureThreadTest, FailuresBeforeStreamingBecomeTheStartupResult) {
  {
    SCOPED_TRACE("activation");
    ConnectionScript script;
    script.failures["Initialize"] = 0x8889000A;  // device in use
    platform_.scripts.push_back(script);
    Run();
    EXPECT_EQ(startup_.code, DiagnosticCode::kDeviceNotAvailable);
    EXPECT_STREQ(startup_.operation, "Initialize");
    EXPECT_EQ(first_error_.Get()->platform_code, 0x8889000Au);
    EXPECT_FALSE(g_running.load());
    EXPECT_EQ(platform_.CallsAmong({"ReleaseEnumerator"}).size(), 1u);
  }
}

TEST_F(CaptureThreadTest, ResamplerThatCannotStartIsResampleFailed) {
  make_transform_ = [] { return std::make_unique<PassThroughTransform>(0x80004005); };
  platform_.scripts.push_back(ConnectionScript{});
  Run();
  EXPECT_EQ(startup_.code, DiagnosticCode::kResampleFailed);
  EXPECT_STREQ(startup_.operation, "ResamplerInitialize");
  EXPECT_EQ(startup_.reason, ErrorReason::kConversionFailed);
  EXPECT_EQ(first_error_.Get()->code, DiagnosticCode::kResampleFailed);
  EXPECT_FALSE(g_running.load());
}

TEST_F(CaptureThreadTest, CoInitializeFailureClosesTheQueueAtOnce) {
  platform_.co_initialize_hr = 0x80004005;
  Run();
  EXPECT_STREQ(startup_.operation, "CoInitializeEx");
  EXPECT_EQ(startup_.stage, ErrorStage::kPreflight);
  EXPECT_EQ(active_.load(), 0u);
}

// Errors in the capture loop that are not retried end the run with the failure recorded
// and no reconnect line.
TEST_F(CaptureThreadTest, FatalLoopErrors) {
  const struct {
    const char* label;
    Wake wake;
    const char* operation;
    DiagnosticCode code;
    uint32_t platform_code;
  } cases[] = {
      {"wait failed", Outcome(WaitOutcome::kFailed), "WaitForMultipleObjects",
       DiagnosticCode::kCaptureFailed, 0},
      {"packet size out of order",
       [] {
         Wake w;
         w.first_size_hr = 0x88890007;
         return w;
       }(),
       "GetNextPacketSize", DiagnosticCode::kCaptureFailed, 0x88890007},
      {"get buffer out of order", Packets({{320, 0, 1, 0, 0x88890007}}), "GetBuffer",
       DiagnosticCode::kCaptureFailed, 0x88890007},
      {"release buffer out of order", Packets({{320, 0, 1, 0, 0, 0x88890007}}), "ReleaseBuffer",
       DiagnosticCode::kCaptureFailed, 0x88890007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    g_running = true;
    StatusCapture status;
    FirstErrorSlot first_error;
    FakeClock clock;
    FakeAudioPlatform platform(clock);
    ConnectionScript script;
    script.wakes.push_back(Packets({{320, 0, 1'000'000, 0}}));
    script.wakes.push_back(c.wake);
    platform.scripts.push_back(script);
    FrameQueue<AudioFrame> queue;
    std::atomic<uint32_t> active{0};
    CaptureServices services{&platform, &clock, make_transform_};
    auto handle =
        StartCaptureThread<AudioFrame>(CaptureSource::kMic, queue, active, first_error, services);
    EXPECT_EQ(handle.startup.get().code, DiagnosticCode::kNone);
    handle.thread.join();
    const auto error = first_error.Get();
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->operation, c.operation);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->platform_code, c.platform_code);
    EXPECT_FALSE(g_running.load());
    EXPECT_TRUE(status.Lines().empty());
    EXPECT_EQ(platform.connections, 1);
  }
}

TEST_F(CaptureThreadTest, ConversionFailureReleasesTheBufferFirstAndIsFatal) {
  make_transform_ = [] { return std::make_unique<PassThroughTransform>(0, 0x80004005); };
  ConnectionScript script;
  script.wakes.push_back(Packets({{320, 0, 1, 0}}));
  platform_.scripts.push_back(script);
  Run();
  const auto error = first_error_.Get();
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->operation, "ResamplerProcess");
  EXPECT_EQ(error->stage, ErrorStage::kResample);
  EXPECT_EQ(platform_.connections, 1);
}

}  // namespace
}  // namespace loopcap
