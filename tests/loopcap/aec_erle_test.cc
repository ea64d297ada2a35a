// The echo canceller for real: a speech-like far end plays through a short room response
// into the microphone D ms later, with low noise, and frames reach the coordinator with up
// to 30 ms of arrival jitter, the microphone starting with the loopback or 300 ms after it.
// After 3 s the processed microphone must carry at least 30 dB less echo. The library's
// warning about the stream delay changes nothing, and its failure leaves every microphone
// frame going out once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>

#include "aec/aec_coordinator.h"
#include "echo_scene.h"
#include "fake_clock.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::EchoScene;

// The real library, with the stream delay's result replaced, or its reverse stream failing
// from a given call on.
class FaultyProcessing final : public AudioProcessingPort {
 public:
  FaultyProcessing(int delay_result, int reverse_fails_from)
      : inner_(NewAudioProcessing()),
        delay_result_(delay_result),
        reverse_fails_from_(reverse_fails_from) {}
  bool Create() override { return inner_->Create(); }
  void ApplyConfig() override { inner_->ApplyConfig(); }
  int ProcessReverseStream(const int16_t* src, int16_t* dest) override {
    if (++reverse_calls_ >= reverse_fails_from_) return -1;
    return inner_->ProcessReverseStream(src, dest);
  }
  int set_stream_delay_ms(int delay_ms) override {
    const int result = inner_->set_stream_delay_ms(delay_ms);
    return delay_result_ != kApmNoError ? delay_result_ : result;
  }
  int ProcessStream(const int16_t* src, int16_t* dest) override {
    return inner_->ProcessStream(src, dest);
  }

 private:
  std::unique_ptr<AudioProcessingPort> inner_;
  int delay_result_;
  int reverse_fails_from_;
  int reverse_calls_ = 0;
};

struct Result {
  double erle_db;
  size_t withheld;
  std::map<uint64_t, InternalAudioFrame> processed;
};

// ERLE from 3 s, or from 3 s after the far end's silence.
Result RunEcho(int delay_ms, int seconds, const testing::Arrivals& plan, testing::FakeClock& clock,
               std::unique_ptr<AudioProcessingPort> processor = NewAudioProcessing()) {
  const EchoScene scene =
      EchoScene::Make(delay_ms, seconds, static_cast<double>(plan.silent_begin) / 100,
                      static_cast<double>(plan.silent_end - plan.silent_begin) / 100);
  AecCoordinator coordinator({AecMode::kAuto, 200}, std::move(processor), clock);
  EXPECT_TRUE(coordinator.Start());
  std::map<uint64_t, InternalAudioFrame> processed;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    processed[frame.timestamp_ns] = frame;
  };
  const size_t frames = scene.frames();
  const uint64_t start_ms = clock.NowMs();
  for (const testing::Arrival& arrival : testing::ArrivalOrder(frames, plan)) {
    clock.AdvanceMs(start_ms + arrival.at_ms - clock.NowMs());
    if (arrival.source == CaptureSource::kSystem) {
      coordinator.OnReferenceFrame(EchoScene::Frame(scene.far, arrival.index, arrival.source),
                                   callback);
    } else {
      coordinator.OnMicFrame(EchoScene::Frame(scene.mic, arrival.index, arrival.source), callback);
    }
  }
  double raw_energy = 0, out_energy = 0;
  const size_t erle_from = plan.silent_end > 0 ? plan.silent_end + 300 : 300;
  for (size_t index = erle_from; index < frames; ++index) {
    const InternalAudioFrame raw = EchoScene::Frame(scene.mic, index, CaptureSource::kMic);
    const auto it = processed.find(raw.timestamp_ns);
    if (it == processed.end()) continue;
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      raw_energy += static_cast<double>(raw.samples[i]) * raw.samples[i];
      out_energy += static_cast<double>(it->second.samples[i]) * it->second.samples[i];
    }
  }
  const size_t withheld = frames - static_cast<size_t>(plan.mic_start_ms / 10) - processed.size();
  return {testing::ErleDb(raw_energy, out_energy), withheld, std::move(processed)};
}

TEST(AecErle, EchoIsRemovedAtEveryDelay) {
  for (const int mic_start_ms : {0, 300}) {
    for (const int delay : {0, 40, 120, 250, 450}) {
      SCOPED_TRACE(std::to_string(mic_start_ms) + " ms later, delay " + std::to_string(delay));
      testing::StatusCapture status;
      testing::FakeClock clock;
      const Result result = RunEcho(delay, 10, {.mic_start_ms = mic_start_ms}, clock);
      std::printf("    microphone %3d ms later, delay %3d ms: ERLE %.1f dB after 3 s\n",
                  mic_start_ms, delay, result.erle_db);
      EXPECT_GE(result.erle_db, 30.0);
      // Every frame goes out, the first second too; the last may still wait for its chunk.
      EXPECT_LE(result.withheld, 1u);
    }
  }
}

// While nothing plays the loopback delivers nothing and the microphone goes out raw; when
// audio plays again, the echo is removed as before (frames that waited through the silence
// are not paired with the audio that follows it).
TEST(AecErle, EchoIsRemovedAgainAfterTheLoopbackFellSilent) {
  for (const int delay : {0, 120, 450}) {
    SCOPED_TRACE(delay);
    testing::StatusCapture status;
    testing::FakeClock clock;
    const Result result =
        RunEcho(delay, 12, {.mic_start_ms = 300, .silent_begin = 300, .silent_end = 600}, clock);
    std::printf("    delay %3d ms, 3 s of silence: ERLE %.1f dB from 3 s after it\n", delay,
                result.erle_db);
    EXPECT_GE(result.erle_db, 30.0);
  }
}

// The loopback's frames come 100 ms late once, so a few microphone frames leave raw; the
// late reference is not fed to the frames after them, and the echo stays removed.
TEST(AecErle, EchoStaysRemovedAfterTheLoopbackStalled) {
  for (const int delay : {40, 120, 450}) {
    SCOPED_TRACE(delay);
    testing::StatusCapture status;
    testing::FakeClock clock;
    const Result result = RunEcho(delay, 10, {.stall_at = 180, .stall_ms = 100}, clock);
    std::printf("    delay %3d ms, loopback 100 ms late at 1.8 s: ERLE %.1f dB after 3 s\n", delay,
                result.erle_db);
    EXPECT_GE(result.erle_db, 30.0);
  }
}

TEST(AecErle, StreamDelayWarningChangesNothing) {
  testing::StatusCapture status;
  testing::FakeClock clock, warned_clock;
  const Result plain = RunEcho(120, 5, {}, clock);
  const Result warned =
      RunEcho(120, 5, {}, warned_clock,
              std::make_unique<FaultyProcessing>(kApmBadStreamParameterWarning, 1 << 30));
  ASSERT_EQ(warned.processed.size(), plain.processed.size());
  for (const auto& [ts, frame] : plain.processed) {
    ASSERT_EQ(warned.processed.at(ts).samples, frame.samples) << ts;
  }
}

TEST(AecErle, ReverseStreamFailureSendsTheRestRawOnce) {
  testing::StatusCapture status;
  testing::FakeClock clock;
  const EchoScene scene = EchoScene::Make(120, 5);
  const Result result =
      RunEcho(120, 5, {}, clock, std::make_unique<FaultyProcessing>(kApmNoError, 300));
  // Nothing lost, and everything after the failure raw.
  EXPECT_LE(result.withheld, 1u);
  size_t raw = 0;
  for (const auto& [ts, frame] : result.processed) {
    const size_t index = (ts - 10'000'000'000u) / 10'000'000;
    if (frame.samples == EchoScene::Frame(scene.mic, index, CaptureSource::kMic).samples) ++raw;
  }
  EXPECT_GE(raw, scene.frames() - 300);
  size_t fallbacks = 0;
  for (const auto& line : status.Lines()) {
    if (line.find("\"aec_fallback_to_raw_mic\"") != std::string::npos) ++fallbacks;
  }
  EXPECT_EQ(fallbacks, 1u);
}

}  // namespace
}  // namespace loopcap

namespace loopcap {
namespace {

// The first second of an echo-cancelled session, in double talk: a near voice over the far
// end's echo from the start. The library has not converged yet; its output is still closer
// to the clean near voice than the raw microphone is, so those frames go out processed.
TEST(AecErle, FirstSecondProcessedIsCloserToTheNearVoiceThanRaw) {
  testing::FakeClock clock;
  testing::StatusCapture status;
  EchoScene scene = EchoScene::Make(120, 3);
  std::vector<double> near(scene.mic.size());
  double phase = 0;
  for (size_t i = 0; i < near.size(); ++i) {
    const double t = static_cast<double>(i) / testing::kSceneRate;
    phase += 2 * std::numbers::pi * (210 + 30 * std::sin(2 * std::numbers::pi * 1.3 * t)) /
             testing::kSceneRate;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    near[i] = 0.08 * std::fabs(std::sin(std::numbers::pi * t / 0.6)) * v;
    scene.mic[i] += near[i];
  }
  AecCoordinator coordinator({AecMode::kAuto, 200}, NewAudioProcessing(), clock);
  ASSERT_TRUE(coordinator.Start());
  std::map<uint64_t, InternalAudioFrame> out;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    out[frame.timestamp_ns] = frame;
  };
  for (size_t index = 0; index < scene.frames(); ++index) {
    clock.AdvanceMs(10);
    coordinator.OnReferenceFrame(EchoScene::Frame(scene.far, index, CaptureSource::kSystem),
                                 callback);
    coordinator.OnMicFrame(EchoScene::Frame(scene.mic, index, CaptureSource::kMic), callback);
  }
  double raw_error = 0, processed_error = 0;
  for (size_t index = 0; index < 100; ++index) {
    const InternalAudioFrame raw = EchoScene::Frame(scene.mic, index, CaptureSource::kMic);
    const InternalAudioFrame clean = EchoScene::Frame(near, index, CaptureSource::kMic);
    const auto it = out.find(raw.timestamp_ns);
    ASSERT_NE(it, out.end()) << index;  // every frame of the first second goes out
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      const double r = raw.samples[i] - clean.samples[i];
      const double p = it->second.samples[i] - clean.samples[i];
      raw_error += r * r;
      processed_error += p * p;
    }
  }
  const double gain_db = 10 * std::log10(raw_error / processed_error);
  ::testing::Test::RecordProperty("first_second_error_reduction_db", std::to_string(gain_db));
  std::printf("first second, error to the clean near voice: raw %.3g, processed %.3g (%.1f dB)\n",
              raw_error, processed_error, gain_db);
  EXPECT_GT(gain_db, 2.0);
}

}  // namespace
}  // namespace loopcap
