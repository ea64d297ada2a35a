// The echo canceller for real: a speech-like far end plays through a short room response
// into the microphone D ms later, with low noise, and frames reach the coordinator with up
// to 30 ms of arrival jitter, the microphone starting with the loopback or 300 ms after it.
// After 3 s the processed microphone must carry at least 30 dB less echo.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "aec/aec_coordinator.h"
#include "echo_scene.h"
#include "fake_clock.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::EchoScene;

struct Result {
  double erle_db;
  size_t withheld;
};

Result RunEcho(int delay_ms, int mic_start_ms, int seconds, testing::FakeClock& clock) {
  const EchoScene scene = EchoScene::Make(delay_ms, seconds);
  AecCoordinator coordinator({AecMode::kAuto, 200, 1000}, NewAudioProcessing(), clock);
  EXPECT_TRUE(coordinator.Start());
  std::map<uint64_t, InternalAudioFrame> processed;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    processed[frame.timestamp_ns] = frame;
  };
  const size_t frames = scene.frames();
  const uint64_t start_ms = clock.NowMs();
  for (const testing::Arrival& arrival : testing::ArrivalOrder(frames, 30, mic_start_ms, 11)) {
    clock.AdvanceMs(start_ms + arrival.at_ms - clock.NowMs());
    if (arrival.source == CaptureSource::kSystem) {
      coordinator.OnReferenceFrame(EchoScene::Frame(scene.far, arrival.index, arrival.source),
                                   callback);
    } else {
      coordinator.OnMicFrame(EchoScene::Frame(scene.mic, arrival.index, arrival.source), callback);
    }
  }
  double raw_energy = 0, out_energy = 0;
  for (size_t index = 300; index < frames; ++index) {  // after 3 s
    const InternalAudioFrame raw = EchoScene::Frame(scene.mic, index, CaptureSource::kMic);
    const auto it = processed.find(raw.timestamp_ns);
    if (it == processed.end()) continue;
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      raw_energy += static_cast<double>(raw.samples[i]) * raw.samples[i];
      out_energy += static_cast<double>(it->second.samples[i]) * it->second.samples[i];
    }
  }
  return {testing::ErleDb(raw_energy, out_energy),
          frames - static_cast<size_t>(mic_start_ms / 10) - processed.size()};
}

TEST(AecErle, EchoIsRemovedAtEveryDelay) {
  for (const int mic_start_ms : {0, 300}) {
    for (const int delay : {0, 40, 120, 250, 450}) {
      SCOPED_TRACE(std::to_string(mic_start_ms) + " ms later, delay " + std::to_string(delay));
      testing::StatusCapture status;
      testing::FakeClock clock;
      const Result result = RunEcho(delay, mic_start_ms, 10, clock);
      std::printf("    microphone %3d ms later, delay %3d ms: ERLE %.1f dB after 3 s\n",
                  mic_start_ms, delay, result.erle_db);
      EXPECT_GE(result.erle_db, 30.0);
      EXPECT_GE(result.withheld, 100u);  // the warm-up
    }
  }
}

}  // namespace
}  // namespace loopcap
