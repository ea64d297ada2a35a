// Echo cancellation figures for delays 0-450 ms, with the microphone starting with the
// loopback or 300 ms after it, frames arriving with up to 30 ms of jitter
// (bench/aec_bench [seconds of audio, 10 by default]):
// - ERLE after 3 s through the coordinator's own alignment, beside two oracles that feed
//   the library directly with the true delay: reference exactly aligned with the capture
//   frame, and reference one 10 ms frame ahead;
// - the delay estimator's estimate against the true delay, second by second;
// - per 10 ms frame, the coordinator's own cost beside the library's.
#include <chrono>
#include <cstdio>
#include <optional>

#include "aec/aec_coordinator.h"
#include "diag/status_output.h"
#include "echo_scene.h"
#include "fake_clock.h"

namespace loopcap {
namespace {

using testing::EchoScene;
using Clock = std::chrono::steady_clock;

// Times every library call, so the coordinator's own share can be told apart.
class TimedProcessing final : public AudioProcessingPort {
 public:
  explicit TimedProcessing(double& seconds) : inner_(NewAudioProcessing()), seconds_(seconds) {}
  bool Create() override { return inner_->Create(); }
  void ApplyConfig() override { inner_->ApplyConfig(); }
  int ProcessReverseStream(const int16_t* src, int16_t* dest) override {
    return Time([&] { return inner_->ProcessReverseStream(src, dest); });
  }
  int set_stream_delay_ms(int delay) override {
    return Time([&] { return inner_->set_stream_delay_ms(delay); });
  }
  int ProcessStream(const int16_t* src, int16_t* dest) override {
    return Time([&] { return inner_->ProcessStream(src, dest); });
  }

 private:
  template <typename Call>
  int Time(Call call) {
    const auto start = Clock::now();
    const int result = call();
    seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  }
  std::unique_ptr<AudioProcessingPort> inner_;
  double& seconds_;
};

class NullStatus final : public StatusOutput {
 public:
  void WriteAndFlush(std::string_view) override {}
};

double Energy(const InternalAudioFrame& frame) {
  double e = 0;
  for (const int16_t s : frame.samples) e += static_cast<double>(s) * s;
  return e;
}

struct CoordinatorRun {
  double erle_db = 0;
  std::vector<double> estimates;  // at the end of every second, -1 when none
  double total_seconds = 0;
  double library_seconds = 0;
  size_t mic_frames = 0;
};

CoordinatorRun RunCoordinator(const EchoScene& scene, int mic_start_ms) {
  testing::FakeClock clock;
  CoordinatorRun run;
  AecCoordinator coordinator({AecMode::kAuto, 200},
                             std::make_unique<TimedProcessing>(run.library_seconds), clock);
  coordinator.Start();
  const size_t frames = scene.frames();
  // Frames are built before the clock runs, and outputs land in a slot per frame, so only
  // the coordinator and the library are timed.
  std::vector<InternalAudioFrame> far_frames, mic_frames;
  for (size_t i = 0; i < frames; ++i) {
    far_frames.push_back(EchoScene::Frame(scene.far, i, CaptureSource::kSystem));
    mic_frames.push_back(EchoScene::Frame(scene.mic, i, CaptureSource::kMic));
  }
  std::vector<std::optional<InternalAudioFrame>> processed(frames);
  const uint64_t first_ts = mic_frames.front().timestamp_ns;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    processed[(frame.timestamp_ns - first_ts) / 10'000'000] = std::move(frame);
  };
  const uint64_t start_ms = clock.NowMs();
  size_t mic_seen = 0;
  for (const testing::Arrival& arrival :
       testing::ArrivalOrder(frames, {.mic_start_ms = mic_start_ms})) {
    clock.AdvanceMs(start_ms + arrival.at_ms - clock.NowMs());
    const auto start = Clock::now();
    if (arrival.source == CaptureSource::kSystem) {
      coordinator.OnReferenceFrame(far_frames[arrival.index], callback);
    } else {
      coordinator.OnMicFrame(mic_frames[arrival.index], callback);
    }
    run.total_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (arrival.source == CaptureSource::kMic && ++mic_seen % 100 == 0) {
      run.estimates.push_back(coordinator.estimated_delay_ms().value_or(-1));
    }
  }
  run.mic_frames = mic_seen;
  double raw = 0, out = 0;
  for (size_t index = 300; index < frames; ++index) {
    if (!processed[index]) continue;
    raw += Energy(mic_frames[index]);
    out += Energy(*processed[index]);
  }
  run.erle_db = testing::ErleDb(raw, out);
  return run;
}

// The library alone, told the true delay, with the reference `lead` frames ahead.
double RunOracle(const EchoScene& scene, int delay_ms, int lead) {
  auto processor = NewAudioProcessing();
  processor->Create();
  processor->ApplyConfig();
  const size_t frames = scene.frames();
  const long delay_frames = delay_ms / 10;
  double raw = 0, out = 0;
  for (size_t f = 0; f < frames; ++f) {
    const long r = static_cast<long>(f) - delay_frames + lead;
    if (r >= 0 && static_cast<size_t>(r) < frames) {
      InternalAudioFrame ref =
          EchoScene::Frame(scene.far, static_cast<size_t>(r), CaptureSource::kSystem);
      processor->ProcessReverseStream(ref.samples.data(), ref.samples.data());
    }
    InternalAudioFrame mic = EchoScene::Frame(scene.mic, f, CaptureSource::kMic);
    InternalAudioFrame result = mic;
    processor->set_stream_delay_ms(delay_ms);
    processor->ProcessStream(mic.samples.data(), result.samples.data());
    if (f >= 300) {
      raw += Energy(mic);
      out += Energy(result);
    }
  }
  return testing::ErleDb(raw, out);
}

}  // namespace
}  // namespace loopcap

int main(int argc, char** argv) {
  using namespace loopcap;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  static NullStatus quiet;
  SetStatusOutput(&quiet);
  std::printf(
      "microphone starts | delay | coordinator ERLE | oracle aligned | oracle 1 frame ahead | "
      "estimate by second"
      " | coordinator own cost | library cost (per 10 ms mic frame)\n");
  for (const int mic_start_ms : {0, 300}) {
    for (const int delay : {0, 40, 120, 250, 450}) {
      const testing::EchoScene scene = testing::EchoScene::Make(delay, seconds);
      const CoordinatorRun run = RunCoordinator(scene, mic_start_ms);
      std::string estimates;
      for (const double e : run.estimates) {
        char text[16];
        std::snprintf(text, sizeof text, "%s%.0f", estimates.empty() ? "" : " ", e);
        estimates += text;
      }
      const double own_us = (run.total_seconds - run.library_seconds) / run.mic_frames * 1e6;
      const double library_us = run.library_seconds / run.mic_frames * 1e6;
      std::printf(
          "%3d ms later | %3d ms | %5.1f dB | %5.1f dB | %5.1f dB | %s | %.1f us | %.1f us "
          "(%.0f%%)\n",
          mic_start_ms, delay, run.erle_db, RunOracle(scene, delay, 0), RunOracle(scene, delay, 1),
          estimates.c_str(), own_us, library_us, 100 * own_us / library_us);
    }
  }
  return 0;
}
