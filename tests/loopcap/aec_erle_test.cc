// The echo canceller for real: a speech-like far end plays through a short room response
// into the microphone D ms later, with low noise, and frames reach the coordinator with
// arrival jitter. After 3 s the processed microphone must carry at least 30 dB less echo.
//
// A delay of 0 ms is not here: the library cancels only echo whose reference it received at
// least one 10 ms frame before the capture frame, and at 0 ms the pairing gives it none
// (14 dB measured; bench/aec_bench.cc compares with the library fed directly).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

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

Result RunEcho(int delay_ms, int seconds, testing::FakeClock& clock) {
  const EchoScene scene = EchoScene::Make(delay_ms, seconds);
  AecCoordinator coordinator({AecMode::kAuto, 200, 1000}, NewAudioProcessing(), clock);
  EXPECT_TRUE(coordinator.Start());
  std::map<uint64_t, InternalAudioFrame> processed;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    processed[frame.timestamp_ns] = frame;
  };
  const size_t frames = scene.frames();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> jitter(0, 3);
  size_t next_ref = 0, next_mic = 0;
  while (next_mic < frames) {
    // Each stream delivers 0-3 frames per turn, so they drift up to 30 ms apart.
    for (int n = jitter(rng); n > 0 && next_ref < frames; --n) {
      coordinator.OnReferenceFrame(EchoScene::Frame(scene.far, next_ref++, CaptureSource::kSystem),
                                   callback);
    }
    for (int n = jitter(rng); n > 0 && next_mic < frames && next_mic < next_ref + 3; --n) {
      coordinator.OnMicFrame(EchoScene::Frame(scene.mic, next_mic++, CaptureSource::kMic),
                             callback);
    }
    clock.AdvanceMs(10);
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
  return {testing::ErleDb(raw_energy, out_energy), frames - processed.size()};
}

TEST(AecErle, EchoIsRemovedAtEveryDelay) {
  for (const int delay : {40, 120, 250, 450}) {
    SCOPED_TRACE(delay);
    testing::StatusCapture status;
    testing::FakeClock clock;
    const Result result = RunEcho(delay, 10, clock);
    std::printf("    delay %3d ms: ERLE %.1f dB after 3 s\n", delay, result.erle_db);
    EXPECT_GE(result.erle_db, 30.0);
    EXPECT_GE(result.withheld, 100u);  // the warm-up
  }
}

}  // namespace
}  // namespace loopcap
