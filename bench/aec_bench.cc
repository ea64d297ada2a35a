// Echo cancellation side by side, on identical input (bench/aec_bench [minutes of the drift
// run, 60 by default] [rooms: the room scenes alone]):
// - (a) the echo-cancelled session's coordinator with WebRTC's module (AEC3), frames
//   arriving with up to 30 ms of jitter, the delay found by the coordinator;
// - (b) speexdsp's echo canceller, 500 ms filter, frames paired by time;
// - (c) Debian's webrtc-audio-processing 0.3 (legacy AEC, extended filter), told the true
//   delay, run by bench/legacy_webrtc_aec from a file of the same frames.
// Scenes: a speech-like far end through a room at 0-450 ms, the loopback on the
// microphone's clock or 100 ppm fast; and double talk (a near voice as loud as the echo
// over part of the far end, then alone); and rooms (room_scene.h: espeak-ng voices in
// double talk, reverberant at RT60 0.2-0.7 s, a compressing loudspeaker, background noise,
// drift, the near voice 6 dB above or below the echo); and events mid-call in such a room
// (the echo path's delay changes, a stream or both reconnect); and pink noise through a pure
// delay for a minute, window by window. Figures: ERLE after 3 s, the near
// voice's level error, own gain and SI-SDR (beside the unprocessed microphone's), the time
// from the far end's first speech to 25 dB for good, cost per 10 ms; for (a) also the
// coordinator's own cost beside the module's, median and 90th percentile. Last, (a) alone
// for an hour of 100 ppm drift either way, minute by minute. `aec_bench 0 leaks`: (a) on
// far-only rooms, 10 ms piece by piece, their speech starting at eight places in the frames.
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aec/aec_coordinator.h"
#include "diag/status_output.h"
#include "echo_scene.h"
#include "fake_clock.h"
#include "mic_timeline.h"
#include "near_voice.h"
#include "room_scene.h"

namespace loopcap {
namespace {

using Clock = std::chrono::steady_clock;
using testing::DriftingEchoScene;
using testing::NearFigures;
using testing::Voice;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class NullStatus final : public StatusOutput {
 public:
  void WriteAndFlush(std::string_view) override {}
};

// Times every library call, so the coordinator's own share can be told apart: the whole,
// and each microphone frame's (its reverse chunk, delay and capture calls).
class TimedProcessing final : public AudioProcessingPort {
 public:
  TimedProcessing(double& seconds, std::vector<double>& frames_us)
      : inner_(NewAudioProcessing()), seconds_(seconds), frames_us_(frames_us) {}
  bool Create() override { return inner_->Create(); }
  void ApplyConfig() override { inner_->ApplyConfig(); }
  int ProcessReverseStream(const int16_t* src, int16_t* dest) override {
    return Time([&] { return inner_->ProcessReverseStream(src, dest); });
  }
  int set_stream_delay_ms(int delay) override {
    return Time([&] { return inner_->set_stream_delay_ms(delay); });
  }
  int ProcessStream(const int16_t* src, int16_t* dest) override {
    const int result = Time([&] { return inner_->ProcessStream(src, dest); });
    frames_us_.push_back(frame_seconds_ * 1e6);
    frame_seconds_ = 0;
    return result;
  }
  size_t output_lag_samples() const override { return inner_->output_lag_samples(); }

 private:
  template <typename Call>
  int Time(Call call) {
    const auto start = Clock::now();
    const int result = call();
    const double spent = Seconds(start);
    seconds_ += spent;
    frame_seconds_ += spent;
    return result;
  }
  std::unique_ptr<AudioProcessingPort> inner_;
  double& seconds_;
  std::vector<double>& frames_us_;
  double frame_seconds_ = 0;
};

struct Scene {
  std::string name;  // the room scenes'
  int delay_ms = 0;
  double ppm = 0;
  bool double_talk = false;
  std::vector<InternalAudioFrame> loopback;  // every frame, delivered or not
  std::vector<bool> delivered;
  std::vector<InternalAudioFrame> mic, near;
  std::vector<bool> mic_delivered;  // empty: every one
  // The event scenes': the frame at which the event happens.
  std::optional<size_t> event_frame;
  // Echo removal in every 5 s window too (the stationary scenes).
  bool windows = false;
};

Scene MakeScene(int delay_ms, double ppm, bool double_talk) {
  const double seconds = double_talk ? 26 : 30;
  Scene scene;
  scene.delay_ms = delay_ms;
  scene.ppm = ppm;
  scene.double_talk = double_talk;
  DriftingEchoScene source =
      double_talk ? DriftingEchoScene(delay_ms, ppm, Voice(5, 140, 0.25, {{0, 14}, {18, 26}}),
                                      Voice(9, 210, 0.12, {{8, 18}}))
                  : DriftingEchoScene(delay_ms, ppm, Voice(5, 140, 0.25));
  for (size_t k = 0; source.LoopbackStart(k + 1) <= seconds; ++k) {
    scene.delivered.push_back(source.LoopbackDelivers(k));
    scene.loopback.push_back(source.Loopback(k));
  }
  const auto frames = static_cast<size_t>(seconds * 100);
  for (size_t j = 0; j < frames; ++j) {
    InternalAudioFrame near;
    scene.mic.push_back(source.Mic(j, &near));
    scene.near.push_back(near);
  }
  return scene;
}

// A frame of a room scene's signal: sample n of it is at(n).
template <typename At>
InternalAudioFrame RoomFrame(CaptureSource source, double start_s, At at) {
  InternalAudioFrame frame = testing::Stamped(source, start_s);
  for (size_t n = 0; n < kInternalFrameSamples; ++n) frame.samples[n] = testing::Sample(at(n));
  return frame;
}

// A room scene (room_scene.h) on the frames of a double-talk scene; none where espeak-ng
// cannot speak.
std::optional<Scene> MakeRoomScene(const std::string& name, const testing::RoomSpec& spec) {
  constexpr double kSeconds = 26;
  const std::optional<testing::RoomSignals> room = testing::MakeRoom(spec, kSeconds);
  if (!room) return std::nullopt;
  Scene scene;
  scene.name = name;
  scene.delay_ms = spec.delay_ms;
  scene.ppm = spec.ppm;
  scene.double_talk = true;
  for (size_t k = 0; testing::LoopbackFrameStart(k + 1, spec.ppm) <= kSeconds; ++k) {
    const double start = testing::LoopbackFrameStart(k, spec.ppm);
    // The loopback delivers nothing while the far end is silent (0-14 s and 18-26 s talk).
    scene.delivered.push_back(spec.far_only || start < 14 || start >= 18);
    scene.loopback.push_back(RoomFrame(CaptureSource::kSystem, start, [&](size_t n) {
      return room->LoopbackSample(k * kInternalFrameSamples + n);
    }));
  }
  for (size_t j = 0; j < static_cast<size_t>(kSeconds * 100); ++j) {
    const double start = static_cast<double>(j) / 100;
    const size_t from = j * kInternalFrameSamples;
    scene.mic.push_back(
        RoomFrame(CaptureSource::kMic, start, [&](size_t n) { return room->mic[from + n]; }));
    scene.near.push_back(
        RoomFrame(CaptureSource::kMic, start, [&](size_t n) { return room->near[from + n]; }));
  }
  return scene;
}

// Pink noise played on and on through a pure delay, at the level and the path of the real
// echo path bench (module-loopback at half volume): a far end that never pauses. AEC3 takes
// its comfort noise from the lower envelope of the microphone's spectrum, which a stationary
// echo fills, so what it removes of such a far end is bounded by its comfort noise, not by
// its filter.
Scene MakePinkScene(const std::string& name, int delay_ms, double seconds) {
  Scene scene;
  scene.name = name;
  scene.delay_ms = delay_ms;
  scene.windows = true;
  const auto samples = static_cast<size_t>(seconds * kInternalSampleRate);
  const auto delay = static_cast<size_t>(delay_ms) * kInternalSampleRate / 1000;
  // The noise plays from before the capture starts, as on the real path: the microphone
  // hears its echo from its first sample (a quiet first 200 ms would set AEC3's comfort
  // noise low, from where it creeps up for minutes).
  std::vector<double> played(samples + delay);
  std::mt19937 rng(3);
  std::normal_distribution<double> white(0, 1);
  // Paul Kellet's filter: -3 dB an octave within 0.05 dB from 10 Hz up.
  std::array<double, 7> b{};
  for (double& v : played) {
    const double w = white(rng);
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    v = 0.033 * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362);
    b[6] = w * 0.115926;
  }
  std::normal_distribution<double> noise(0, 0.0003);
  for (size_t k = 0; (k + 1) * kInternalFrameSamples <= samples; ++k) {
    const double start = static_cast<double>(k) / 100;
    const size_t from = k * kInternalFrameSamples;
    scene.loopback.push_back(RoomFrame(CaptureSource::kSystem, start,
                                       [&](size_t n) { return played[delay + from + n]; }));
    scene.delivered.push_back(true);
    scene.mic.push_back(RoomFrame(CaptureSource::kMic, start,
                                  [&](size_t n) { return 0.25 * played[from + n] + noise(rng); }));
    scene.near.push_back(testing::Stamped(CaptureSource::kMic, start));
  }
  return scene;
}

// Events mid-call, at 13 s of a far end talking throughout (room RT60 0.4 s, 120 ms): the
// echo path's delay changes, a stream reconnects after 300 ms without audio, the output
// device changes (both streams reconnect and the path is longer), or the microphone loses
// 100 ms of audio on its connection (a server that overran its record buffer).
enum class Event {
  kDelayChange,
  kDelayShortens,
  kLoopbackReconnects,
  kMicReconnects,
  kDeviceChange,
  kMicLosesAudio
};

std::optional<Scene> MakeEventScene(const std::string& name, Event event) {
  constexpr double kAt = 13, kGap = 0.3;
  testing::RoomSpec spec{0.4, 120, 0, 0, "en-us", "en+f3"};
  spec.far_only = true;
  if (event == Event::kDelayChange || event == Event::kDeviceChange) {
    spec.change_s = kAt;
    spec.delay_after_ms = 250;
  } else if (event == Event::kDelayShortens) {
    spec.delay_ms = 250;
    spec.change_s = kAt;
    spec.delay_after_ms = 120;
  }
  std::optional<Scene> scene = MakeRoomScene(name, spec);
  if (!scene) return std::nullopt;
  scene->double_talk = false;
  scene->event_frame = static_cast<size_t>(kAt * 100);
  const auto interrupt = [&](std::vector<InternalAudioFrame>& frames, std::vector<bool>& delivered,
                             double gap, bool new_connection) {
    delivered.resize(frames.size(), true);
    bool first = true;
    for (size_t k = 0; k < frames.size(); ++k) {
      const double start = static_cast<double>(frames[k].timestamp_ns) * 1e-9 - 10;
      if (start >= kAt && start < kAt + gap) {
        delivered[k] = false;
      } else if (start >= kAt + gap && first) {
        frames[k].timing.connection_start = new_connection;
        first = false;
      }
    }
  };
  if (event == Event::kLoopbackReconnects || event == Event::kDeviceChange) {
    interrupt(scene->loopback, scene->delivered, kGap, true);
  }
  if (event == Event::kMicReconnects || event == Event::kDeviceChange) {
    interrupt(scene->mic, scene->mic_delivered, kGap, true);
  }
  if (event == Event::kMicLosesAudio) interrupt(scene->mic, scene->mic_delivered, 0.1, false);
  return scene;
}

struct Output {
  std::vector<InternalAudioFrame> out;  // one per microphone frame, raw where none came
  size_t processed = 0;
  // (a) only: microphone frames handed back, and withheld after gaps (on the drop line);
  // and the frames of the scene that did not come out at all (lost, withheld), which the
  // figures leave out: a host hears nothing there, neither echo nor voice.
  size_t handed_back = 0, withheld = 0;
  std::vector<bool> missing;
  double seconds_per_frame = 0;  // whole canceller
  // (a) only: the coordinator's own time per 10 ms (one microphone and one loopback frame,
  // the module's calls taken out), and the module's per processed frame.
  std::vector<double> own_us, library_us;
};

Output RunCoordinator(const Scene& scene) {
  testing::FakeClock clock;
  double library_seconds = 0;
  Output result;
  AecCoordinator coordinator({AecMode::kAuto, 200},
                             std::make_unique<TimedProcessing>(library_seconds, result.library_us),
                             clock);
  coordinator.Start();
  result.out = scene.mic;
  // The output frames start the module's lag before the input's: laid on the input's grid by
  // their stamps; the few frames of the lag at the ends stay raw.
  testing::MicTimeline timeline(scene.mic.front().timestamp_ns,
                                scene.mic.size() * kInternalFrameSamples);
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    timeline.Add(frame);
    ++result.handed_back;
  };
  testing::DriftingArrivals arrivals(scene.ppm);
  double total = 0;
  std::vector<double> own_reference_us, own_mic_us;
  for (size_t j = 0; j < scene.mic.size();) {
    const testing::DriftingArrivals::Arrival arrival = arrivals.Next();
    const size_t k = arrival.index;
    const bool loopback_first = arrival.loopback;
    // Loopback frames past the scene's end are not there to deliver.
    if (loopback_first && k >= scene.loopback.size()) continue;
    clock.AdvanceMs(arrival.at_ms - clock.NowMs());
    const double library_before = library_seconds;
    const auto start = Clock::now();
    if (loopback_first) {
      if (scene.delivered[k]) coordinator.OnReferenceFrame(scene.loopback[k], callback);
    } else if (scene.mic_delivered.empty() || scene.mic_delivered[j]) {
      coordinator.OnMicFrame(scene.mic[j], callback);
      result.withheld += coordinator.TakeWithheldMicFrames();
    }
    const double spent = Seconds(start);
    total += spent;
    const double own_us = (spent - (library_seconds - library_before)) * 1e6;
    if (loopback_first) {
      if (scene.delivered[k]) own_reference_us.push_back(own_us);
    } else {
      own_mic_us.push_back(own_us);
      ++j;
    }
  }
  {
    std::lock_guard<std::mutex> lock(coordinator.lock());
    coordinator.FlushMicQueueRaw(callback);
  }
  result.missing.assign(scene.mic.size(), false);
  for (size_t j = 0; j < scene.mic.size(); ++j) {
    const size_t from = j * kInternalFrameSamples;
    if (!timeline.Covers(from, from + kInternalFrameSamples)) {
      result.missing[j] = true;
      continue;
    }
    std::copy_n(timeline.samples.begin() + static_cast<ptrdiff_t>(from), kInternalFrameSamples,
                result.out[j].samples.begin());
    if (result.out[j].samples != scene.mic[j].samples) ++result.processed;
  }
  // Per 10 ms of audio: a microphone frame's call and a loopback frame's.
  for (size_t i = 0; i < own_mic_us.size(); ++i) {
    result.own_us.push_back(own_mic_us[i] +
                            (i < own_reference_us.size() ? own_reference_us[i] : 0.0));
  }
  result.seconds_per_frame = total / static_cast<double>(scene.mic.size());
  return result;
}

// The loopback frame nearest in time to microphone frame j, or silence.
InternalAudioFrame PairedLoopback(const Scene& scene, size_t j) {
  const auto k = static_cast<size_t>(std::llround(static_cast<double>(j) * (1 + scene.ppm * 1e-6)));
  if (k < scene.loopback.size() && scene.delivered[k]) return scene.loopback[k];
  return InternalAudioFrame{};
}

Output RunSpeex(const Scene& scene) {
  constexpr int kFilterSamples = 24000;  // 500 ms
  SpeexEchoState* state = speex_echo_state_init(kInternalFrameSamples, kFilterSamples);
  int rate = kInternalSampleRate;
  speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  Output result;
  result.out = scene.mic;
  double total = 0;
  for (size_t j = 0; j < scene.mic.size(); ++j) {
    const InternalAudioFrame far = PairedLoopback(scene, j);
    const auto start = Clock::now();
    speex_echo_cancellation(state, scene.mic[j].samples.data(), far.samples.data(),
                            result.out[j].samples.data());
    total += Seconds(start);
  }
  speex_echo_state_destroy(state);
  result.seconds_per_frame = total / static_cast<double>(scene.mic.size());
  return result;
}

std::optional<Output> RunLegacyWebrtc(const Scene& scene, const std::filesystem::path& program) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string in = (dir / "aec_bench_pairs.raw").string();
  const std::string out = (dir / "aec_bench_out.raw").string();
  const std::string cost = (dir / "aec_bench_cost.txt").string();
  {
    FILE* file = std::fopen(in.c_str(), "wb");
    if (!file) return std::nullopt;
    for (size_t j = 0; j < scene.mic.size(); ++j) {
      const InternalAudioFrame far = PairedLoopback(scene, j);
      std::fwrite(far.samples.data(), sizeof(int16_t), kInternalFrameSamples, file);
      std::fwrite(scene.mic[j].samples.data(), sizeof(int16_t), kInternalFrameSamples, file);
    }
    std::fclose(file);
  }
  char command[4096];
  std::snprintf(command, sizeof command, "'%s' %d < '%s' > '%s' 2> '%s'", program.c_str(),
                scene.delay_ms, in.c_str(), out.c_str(), cost.c_str());
  if (std::system(command) != 0) return std::nullopt;
  Output result;
  result.out = scene.mic;
  FILE* file = std::fopen(out.c_str(), "rb");
  if (!file) return std::nullopt;
  for (auto& frame : result.out) {
    if (std::fread(frame.samples.data(), sizeof(int16_t), kInternalFrameSamples, file) !=
        kInternalFrameSamples) {
      std::fclose(file);
      return std::nullopt;
    }
  }
  std::fclose(file);
  if (FILE* c = std::fopen(cost.c_str(), "r")) {
    double us = 0;
    if (std::fscanf(c, "%lf", &us) == 1) result.seconds_per_frame = us * 1e-6;
    std::fclose(c);
  }
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(cost);
  return result;
}

double Energy(const InternalAudioFrame& frame) {
  double e = 0;
  for (const int16_t s : frame.samples) e += static_cast<double>(s) * s;
  return e;
}

bool Missing(const Output& output, size_t j) {
  return !output.missing.empty() && output.missing[j];
}

double Erle(const Scene& scene, const Output& output, size_t from, size_t to) {
  double raw = 0, out = 0;
  for (size_t j = from; j < to; ++j) {
    if (Missing(output, j)) continue;
    raw += Energy(scene.mic[j]);
    out += Energy(output.out[j]);
  }
  return testing::ErleDb(raw, out);
}

// How long the far end talks (alone, from frame `begin`: the start or an event) before the
// echo stays at least 25 dB down: 0.5 s windows every 0.1 s over its next 8 s, leaving out
// windows of pauses (raw energy below a tenth of the median window's); the time from its
// first speech to the first window from which on every one reaches 25 dB, or a negative
// value where the last does not.
double SecondsTo25Db(const Scene& scene, const Output& output, size_t begin = 0) {
  constexpr size_t kWindow = 50, kStep = 10;
  const size_t kEnd = std::min(begin + 800, scene.mic.size());
  std::vector<double> raw, erle;
  for (size_t from = begin; from + kWindow <= kEnd; from += kStep) {
    double r = 0, o = 0;
    for (size_t j = from; j < from + kWindow; ++j) {
      if (Missing(output, j)) continue;
      r += Energy(scene.mic[j]);
      o += Energy(output.out[j]);
    }
    raw.push_back(r);
    erle.push_back(testing::ErleDb(r, o));
  }
  std::vector<double> sorted = raw;
  std::sort(sorted.begin(), sorted.end());
  const double floor = 0.1 * sorted[sorted.size() / 2];
  size_t first_speech = begin;
  while (first_speech < kEnd && Energy(scene.mic[first_speech]) < floor / kWindow) ++first_speech;
  std::optional<size_t> settled;
  for (size_t w = 0; w < erle.size(); ++w) {
    if (raw[w] < floor) continue;
    if (erle[w] < 25) {
      settled.reset();
    } else if (!settled) {
      settled = w;
    }
  }
  if (!settled) return -1;
  const double from_s = static_cast<double>(begin + *settled * kStep) / 100;
  return std::max(0.0, from_s - static_cast<double>(first_speech) / 100);
}

// The near voice's level in the output against its clean level; the gain of its component
// (the output projected on it), which residual echo cannot make up for; and the SI-SDR, all
// at the lag the canceller's output has (near_voice.h).
NearFigures Near(const Scene& scene, const Output& output, size_t from, size_t to) {
  std::vector<int16_t> out, near;
  for (size_t j = from; j < to; ++j) {
    out.insert(out.end(), output.out[j].samples.begin(), output.out[j].samples.end());
    near.insert(near.end(), scene.near[j].samples.begin(), scene.near[j].samples.end());
  }
  return testing::MeasureNear(out, near);
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// (a)'s microphone frames: handed back, and withheld after gaps, against those delivered.
std::string Accounting(const Scene& scene, const Output& output) {
  const auto delivered = scene.mic_delivered.empty()
                             ? scene.mic.size()
                             : static_cast<size_t>(std::count(scene.mic_delivered.begin(),
                                                              scene.mic_delivered.end(), true));
  char line[128];
  std::snprintf(line, sizeof line, ", frames out %zu + withheld %zu of %zu", output.handed_back,
                output.withheld, delivered);
  return line;
}

// A microphone frame's raw energy in a pause of the far end: a tenth of the median frame's
// from 3 s to the last second (which the figures leave out).
double PauseEnergy(const Scene& scene) {
  std::vector<double> raw;
  for (size_t j = 300; j < scene.mic.size() - 100; ++j) raw.push_back(Energy(scene.mic[j]));
  std::nth_element(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(raw.size() / 2), raw.end());
  return 0.1 * raw[raw.size() / 2];
}

std::string Describe(const Scene& scene, const Output& output) {
  char line[320];
  const double cost_us = output.seconds_per_frame * 1e6;
  if (scene.event_frame) {
    // Before the event (but its last half second, where the frames before a gap leave raw:
    // the module still holds their end), and after it: the time to 25 dB, the worst half
    // second of the first 3 s, and the rest. The last second is left out (frames waiting
    // when the scene ends).
    const size_t at = *scene.event_frame;
    const double pause = PauseEnergy(scene) * 50;  // a window's raw energy in a pause
    double worst = 1e9;
    for (size_t from = at; from + 50 <= at + 300; from += 10) {
      double energy = 0;
      for (size_t j = from; j < from + 50; ++j) energy += Energy(scene.mic[j]);
      if (energy >= pause) worst = std::min(worst, Erle(scene, output, from, from + 50));
    }
    const double to_25 = SecondsTo25Db(scene, output, at);
    char settle[32] = "never";
    if (to_25 >= 0) std::snprintf(settle, sizeof settle, "%.1f s", to_25);
    std::snprintf(line, sizeof line,
                  "ERLE before %5.1f dB; after: 25 dB %s, worst 0.5 s of 3 s %5.1f dB, from 3 s "
                  "%5.1f dB; %6.1f us",
                  Erle(scene, output, 300, at - 50), settle, worst,
                  Erle(scene, output, at + 300, scene.mic.size() - 100), cost_us);
  } else if (!scene.double_talk) {
    // The last second is left out: frames still waiting for reference when the scene ends.
    std::snprintf(line, sizeof line, "ERLE %5.1f dB, %6.1f us",
                  Erle(scene, output, 300, scene.mic.size() - 100), cost_us);
    if (scene.windows) {
      std::string all = line;
      all += "; per 5 s:";
      for (size_t from = 0; from + 500 <= scene.mic.size(); from += 500) {
        std::snprintf(line, sizeof line, " %.1f", Erle(scene, output, from, from + 500));
        all += line;
      }
      return all;
    }
  } else {
    const double erle = std::min(Erle(scene, output, 300, 800), Erle(scene, output, 2100, 2500));
    const NearFigures alone = Near(scene, output, 1450, 1800);  // past the echo's tail
    const NearFigures both = Near(scene, output, 800, 1400);
    const double to_25 = SecondsTo25Db(scene, output);
    char settle[32] = "never";
    if (to_25 >= 0) std::snprintf(settle, sizeof settle, "%.1f s", to_25);
    std::snprintf(line, sizeof line,
                  "ERLE %5.1f dB, near level %+.1f/%+.1f dB, gain %+.1f/%+.1f dB, SI-SDR "
                  "%5.1f/%5.1f dB (lag %.1f ms), 25 dB %s, %6.1f us",
                  erle, alone.level_error_db, both.level_error_db, alone.gain_db, both.gain_db,
                  alone.si_sdr_db, both.si_sdr_db, static_cast<double>(both.lag_samples) / 48.0,
                  settle, cost_us);
  }
  return line;
}

// (a) alone for `minutes` of drift, streamed: ERLE and the share processed by minute, and
// the estimate at the end of each minute.
void RunHour(double ppm, int minutes) {
  testing::FakeClock clock;
  AecCoordinator coordinator({AecMode::kAuto, 200}, NewAudioProcessing(), clock);
  coordinator.Start();
  DriftingEchoScene scene(120, ppm, Voice(5, 140, 0.25));
  std::deque<InternalAudioFrame> pending;
  double raw = 0, out = 0;
  size_t processed = 0, outputs = 0;
  double worst_erle = 1e9, worst_processed = 1, worst_estimate_error = 0;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    const InternalAudioFrame& mic = pending.front();
    raw += Energy(mic);
    out += Energy(frame);
    if (frame.samples != mic.samples) ++processed;
    ++outputs;
    pending.pop_front();
  };
  testing::DriftingArrivals arrivals(ppm);
  const size_t frames = static_cast<size_t>(minutes) * 6000;
  const auto start = Clock::now();
  for (size_t j = 0; j < frames;) {
    const testing::DriftingArrivals::Arrival arrival = arrivals.Next();
    clock.AdvanceMs(arrival.at_ms - clock.NowMs());
    if (arrival.loopback) {
      coordinator.OnReferenceFrame(scene.Loopback(arrival.index), callback);
    } else {
      pending.push_back(scene.Mic(j));
      coordinator.OnMicFrame(pending.back(), callback);
      ++j;
      if (j % 6000 == 0) {
        if (j > 6000) {  // every minute after the first
          worst_erle = std::min(worst_erle, testing::ErleDb(raw, out));
          worst_processed = std::min(worst_processed,
                                     static_cast<double>(processed) / static_cast<double>(outputs));
        }
        const double estimate = coordinator.estimated_delay_ms().value_or(-1000);
        worst_estimate_error = std::max(worst_estimate_error, std::abs(estimate - 120));
        raw = out = 0;
        processed = outputs = 0;
      }
    }
  }
  std::printf(
      "(a) %d min, loopback %+.0f ppm: every minute after the first: ERLE >= %.1f dB, >= %.1f%% "
      "processed; estimate within %.0f ms of 120 ms at every minute's end (%.0f s to run)\n",
      minutes, ppm, worst_erle, 100 * worst_processed, worst_estimate_error, Seconds(start));
}

// What is left of the echo in a far-only scene, piece by piece after its first 3 s (the last
// second left out, as elsewhere): 10 ms pieces within 20 dB of the echo's level while the far
// end talks (mean raw energy of the frames above a tenth of the median), the loudest piece,
// and the worst 3 s window's removal, which is what the end-to-end room test bounds.
struct Leaks {
  double erle = 0, worst_window = 1e9, loudest_db = -1e9;
  std::vector<double> at_s;  // where the pieces within 20 dB begin
};

Leaks MeasureLeaks(const Scene& scene, const Output& output) {
  const size_t end = scene.mic.size() - 100;
  const double pause = PauseEnergy(scene);
  double level = 0;
  size_t talking = 0;
  for (size_t j = 300; j < end; ++j) {
    const double e = Energy(scene.mic[j]);
    if (e >= pause) level += e, ++talking;
  }
  level /= static_cast<double>(std::max<size_t>(talking, 1));
  Leaks leaks;
  for (size_t j = 300; j < end; ++j) {
    if (Missing(output, j)) continue;
    const double db = 10 * std::log10((Energy(output.out[j]) + 1) / level);
    leaks.loudest_db = std::max(leaks.loudest_db, db);
    if (db > -20) leaks.at_s.push_back(static_cast<double>(j) / 100);
  }
  for (size_t from = 300; from + 300 <= end; from += 100) {
    leaks.worst_window = std::min(leaks.worst_window, Erle(scene, output, from, from + 300));
  }
  leaks.erle = Erle(scene, output, 300, end);
  return leaks;
}

// (a) alone on far-only rooms whose speech starts 0-97 ms later, so that its onsets fall at
// other places within the frames (the end-to-end room test's failures came at onsets, a
// matter of chance): the rooms of the double-talk scenes, and the end-to-end test's, where
// the echo is 6 dB below the loudspeakers and the microphone hears nothing else.
void RunLeaks() {
  struct Room {
    double rt60_s, echo_below_far_db;
    bool noise;
  };
  const Room rooms[] = {{0.2, 12, true}, {0.4, 12, true}, {0.7, 12, true}, {0.4, 6, false}};
  const double leads_ms[] = {0, 3.1, 6.7, 11.3, 23.9, 47.5, 71.7, 97.1};
  struct Case {
    Room room;
    double lead_ms;
    std::optional<Leaks> leaks;  // none where espeak-ng cannot speak
  };
  std::vector<Case> cases;
  for (const Room& room : rooms) {
    for (const double lead_ms : leads_ms) cases.push_back({room, lead_ms, std::nullopt});
  }
  // A thread a scene: these figures are of echo left, not of time spent.
  std::vector<std::thread> threads;
  for (Case& c : cases) {
    threads.emplace_back([&c] {
      testing::RoomSpec spec{c.room.rt60_s, 120, 0, 0, "en-us", "en+f3"};
      spec.far_only = true;
      spec.lead_s = c.lead_ms / 1000;
      spec.echo_below_far_db = c.room.echo_below_far_db;
      spec.noise = c.room.noise;
      std::optional<Scene> scene = MakeRoomScene("leaks", spec);
      if (!scene) return;
      scene->double_talk = false;
      c.leaks = MeasureLeaks(*scene, RunCoordinator(*scene));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf(
      "far end alone: ERLE from 3 s, worst 3 s window, 10 ms pieces within 20 dB of the "
      "echo (the first at), loudest piece\n");
  for (const Case& c : cases) {
    std::printf("RT60 %.1f s, echo %.0f dB below the far end%s, speech %5.1f ms later | ",
                c.room.rt60_s, c.room.echo_below_far_db, c.room.noise ? "" : ", silent microphone",
                c.lead_ms);
    if (!c.leaks) {
      std::printf("not run (espeak-ng and sox speak its voices)\n");
      continue;
    }
    std::string first;
    for (size_t i = 0; i < std::min<size_t>(c.leaks->at_s.size(), 6); ++i) {
      char at[16];
      std::snprintf(at, sizeof at, "%s%.2f", i ? " " : " (", c.leaks->at_s[i]);
      first += at;
    }
    if (!first.empty()) first += c.leaks->at_s.size() > 6 ? " ... s)" : " s)";
    std::printf("ERLE %5.1f dB, worst 3 s %5.1f dB, %3zu pieces%s, loudest %+.1f dB\n",
                c.leaks->erle, c.leaks->worst_window, c.leaks->at_s.size(), first.c_str(),
                c.leaks->loudest_db);
  }
}

}  // namespace
}  // namespace loopcap

int main(int argc, char** argv) {
  using namespace loopcap;
  // aec_bench [MINUTES] [rooms [NAME] | leaks]: MINUTES 0 leaves out the drift run, "rooms"
  // runs the room and event scenes alone, NAME only those whose names contain it, "leaks"
  // the far-only rooms piece by piece alone.
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const bool rooms_only = argc > 2 && std::string(argv[2]) == "rooms";
  const std::string only = rooms_only && argc > 3 ? argv[3] : "";
  const auto wanted = [&only](const std::string& name) {
    return name.find(only) != std::string::npos;
  };
  static NullStatus quiet;
  SetStatusOutput(&quiet);
  if (argc > 2 && std::string(argv[2]) == "leaks") {
    RunLeaks();
    return 0;
  }
  const std::filesystem::path legacy =
      std::filesystem::path(argv[0]).parent_path() / "legacy_webrtc_aec";

  std::vector<Scene> scenes;
  if (!rooms_only) {
    for (const double ppm : {0.0, 100.0}) {
      for (const int delay : {0, 40, 120, 250, 450}) {
        scenes.push_back(MakeScene(delay, ppm, false));
      }
    }
    scenes.push_back(MakeScene(120, 0, true));
    scenes.push_back(MakeScene(120, 100, true));
  }
  // Rooms: espeak-ng voices, a reverberant path, a mildly compressing loudspeaker and
  // background noise; the near voice as loud as the echo unless named.
  const std::vector<std::pair<std::string, testing::RoomSpec>> rooms = {
      {"room RT60 0.4 s", {0.4, 120, 0, 0, "en-us", "en+f3"}},
      {"room RT60 0.2 s", {0.2, 120, 0, 0, "en-gb", "en-us+f2"}},
      {"room RT60 0.7 s", {0.7, 120, 0, 0, "en-us+m3", "en+f4"}},
      {"room 0.4 s, near +6 dB", {0.4, 120, 6, 0, "en-us", "en+f3"}},
      {"room 0.4 s, near -6 dB", {0.4, 120, -6, 0, "en-us", "en+f3"}},
      {"room 0.4 s, +100 ppm", {0.4, 120, 0, 100, "en-us", "en+f3"}},
      {"room 0.4 s, 250 ms", {0.4, 250, 0, 0, "en-gb", "en+m2"}},
  };
  const auto add = [&scenes](const std::string& name, std::optional<Scene> scene) {
    if (scene) {
      scenes.push_back(std::move(*scene));
    } else {
      std::printf("%s: not run (espeak-ng and sox speak its voices)\n", name.c_str());
    }
  };
  for (const auto& [name, spec] : rooms) {
    if (wanted(name)) add(name, MakeRoomScene(name, spec));
  }
  // Events mid-call in the 0.4 s room: (b) and (c) are given every frame and the first
  // delay, so their figures only show what the event does to a canceller left alone.
  const std::vector<std::pair<std::string, Event>> events = {
      {"delay 120 -> 250 ms at 13 s", Event::kDelayChange},
      {"delay 250 -> 120 ms at 13 s", Event::kDelayShortens},
      {"loopback reconnects at 13 s", Event::kLoopbackReconnects},
      {"microphone reconnects at 13 s", Event::kMicReconnects},
      {"output device changes at 13 s (both reconnect, 250 ms)", Event::kDeviceChange},
      {"microphone loses 100 ms at 13 s", Event::kMicLosesAudio},
  };
  for (const auto& [name, event] : events) {
    if (wanted(name)) add(name, MakeEventScene(name, event));
  }
  for (const int delay : {120, 250}) {
    const std::string name = "pink noise, " + std::to_string(delay) + " ms";
    if (wanted(name)) scenes.push_back(MakePinkScene(name, delay, 60));
  }

  std::printf(
      "scene | (a) coordinator + AEC3 | (b) speexdsp | (c) webrtc-audio-processing 0.3 | "
      "(a) own cost / module, median and p90\n"
      "double talk: ERLE far only; near voice alone/in double talk: level, own gain, SI-SDR; "
      "time from the far end's first speech to 25 dB for good\n");
  for (const Scene& scene : scenes) {
    const Output a = RunCoordinator(scene);
    const Output b = RunSpeex(scene);
    const std::optional<Output> c = RunLegacyWebrtc(scene, legacy);
    char title[96];
    if (scene.name.empty()) {
      std::snprintf(title, sizeof title, "%s%3d ms, %+4.0f ppm",
                    scene.double_talk ? "double talk " : "", scene.delay_ms, scene.ppm);
    } else {
      std::snprintf(title, sizeof title, "%s", scene.name.c_str());
    }
    if (scene.double_talk) {
      Output raw;
      raw.out = scene.mic;
      std::printf("%s, unprocessed | %s\n", title, Describe(scene, raw).c_str());
    }
    std::printf(
        "%s | %s, %.1f%% processed | %s | %s | %.1f / %.1f us (%.1f%%), "
        "%.1f / %.1f us (%.1f%%)\n",
        title, (Describe(scene, a) + (scene.event_frame ? Accounting(scene, a) : "")).c_str(),
        100.0 * static_cast<double>(a.processed) / static_cast<double>(scene.mic.size()),
        Describe(scene, b).c_str(), c ? Describe(scene, *c).c_str() : "not run",
        Percentile(a.own_us, 0.5), Percentile(a.library_us, 0.5),
        100 * Percentile(a.own_us, 0.5) / Percentile(a.library_us, 0.5), Percentile(a.own_us, 0.9),
        Percentile(a.library_us, 0.9),
        100 * Percentile(a.own_us, 0.9) / Percentile(a.library_us, 0.9));
    std::fflush(stdout);
  }
  if (!rooms_only && minutes > 0) {
    for (const double ppm : {100.0, -100.0}) RunHour(ppm, minutes);
  }
  return 0;
}
