// The echo canceller for real: a speech-like far end plays through a short room response
// into the microphone D ms later, with low noise, and frames reach the coordinator with up
// to 30 ms of arrival jitter, the microphone starting with the loopback or 300 ms after it.
// After 3 s the processed microphone must carry at least 30 dB less echo. The library's
// warning about the stream delay changes nothing, and its failure leaves every microphone
// frame going out once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>

#include "aec/aec_coordinator.h"
#include "aec/lag_aligner.h"
#include "echo_scene.h"
#include "fake_clock.h"
#include "mic_timeline.h"
#include "near_voice.h"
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
  size_t output_lag_samples() const override { return inner_->output_lag_samples(); }

 private:
  std::unique_ptr<AudioProcessingPort> inner_;
  int delay_result_;
  int reverse_fails_from_;
  int reverse_calls_ = 0;
};

struct Result {
  double erle_db;
  double processed_share;  // of the frames the ERLE is taken over
  std::map<uint64_t, InternalAudioFrame> processed;
  testing::MicTimeline out;
  size_t start_missing;  // input samples from the microphone's start to the output's
  size_t end_missing;    // input samples after the output's last one
};

// ERLE from 3 s, or from 3 s after the far end's silence or the lost loopback frames. With
// `stale_stamps`, the loopback's frames after the lost ones are stamped as if those had
// never been (its times resume from before the gap).
Result RunEcho(int delay_ms, int seconds, const testing::Arrivals& plan, testing::FakeClock& clock,
               std::unique_ptr<AudioProcessingPort> processor = NewAudioProcessing(),
               bool stale_stamps = false, double rt60_s = 0) {
  const EchoScene scene =
      EchoScene::Make(delay_ms, seconds, static_cast<double>(plan.silent_begin) / 100,
                      static_cast<double>(plan.silent_end - plan.silent_begin) / 100, rt60_s);
  AecCoordinator coordinator({AecMode::kAuto, 200}, std::move(processor), clock);
  EXPECT_TRUE(coordinator.Start());
  const size_t frames = scene.frames();
  Result result{
      0,
      0,
      {},
      testing::MicTimeline(EchoScene::Frame(scene.mic, 0, CaptureSource::kMic).timestamp_ns,
                           frames * kInternalFrameSamples),
      0,
      0};
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    result.out.Add(frame);
    result.processed[frame.timestamp_ns] = frame;
  };
  const uint64_t start_ms = clock.NowMs();
  uint64_t withheld = 0;
  for (const testing::Arrival& arrival : testing::ArrivalOrder(frames, plan)) {
    clock.AdvanceMs(start_ms + arrival.at_ms - clock.NowMs());
    if (arrival.source == CaptureSource::kSystem) {
      InternalAudioFrame frame =
          EchoScene::Frame(scene.far, arrival.index, arrival.source, plan.loopback_early);
      if (stale_stamps && arrival.index >= plan.lost_end) {
        frame.timestamp_ns -= (plan.lost_end - plan.lost_begin) * 10'000'000;
        frame.timing.qpc_ns = frame.timestamp_ns;
      }
      coordinator.OnReferenceFrame(frame, callback);
    } else {
      InternalAudioFrame frame = EchoScene::Frame(scene.mic, arrival.index, arrival.source);
      frame.timing.connection_start = plan.mic_lost_end > 0 && arrival.index == plan.mic_lost_end;
      coordinator.OnMicFrame(frame, callback);
      withheld += coordinator.TakeWithheldMicFrames();
    }
  }
  double raw_energy = 0, out_energy = 0;
  size_t counted = 0, changed = 0;
  const size_t erle_from = std::max({plan.silent_end, plan.lost_end, plan.mic_lost_end}) + 300;
  for (size_t index = erle_from; index < frames; ++index) {
    const size_t from = index * kInternalFrameSamples;
    if (!result.out.Covers(from, from + kInternalFrameSamples)) continue;
    const InternalAudioFrame raw = EchoScene::Frame(scene.mic, index, CaptureSource::kMic);
    bool same = true;
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      const double out = result.out.samples[from + i];
      raw_energy += static_cast<double>(raw.samples[i]) * raw.samples[i];
      out_energy += out * out;
      same = same && raw.samples[i] == result.out.samples[from + i];
    }
    ++counted;
    if (!same) ++changed;
  }
  result.erle_db = testing::ErleDb(raw_energy, out_energy);
  result.processed_share =
      counted ? static_cast<double>(changed) / static_cast<double>(counted) : 0.0;
  const size_t mic_from = static_cast<size_t>(plan.mic_start_ms / 10) * kInternalFrameSamples;
  result.start_missing = result.out.FirstCovered() - std::min(mic_from, result.out.FirstCovered());
  result.end_missing = result.out.covered.size() - result.out.EndCovered();
  // Nothing missing but the microphone's lost frames and those withheld after the gap.
  EXPECT_EQ(result.out.Holes(),
            (plan.mic_lost_end - plan.mic_lost_begin + withheld) * kInternalFrameSamples);
  EXPECT_EQ(result.out.overlaps, 0u);
  EXPECT_EQ(result.out.outside, 0u);
  return result;
}

// Per microphone frame of a drifting scene: energies of the raw frame and of what went out.
struct FrameStat {
  double raw = 0, out = 0;
  bool processed = false;
  bool delivered = false;  // every sample of the frame's time went out
};

struct DriftingRun {
  std::vector<FrameStat> frames;
  // The output on the input's sample grid, the raw microphone and the near voice alone in it.
  std::vector<int16_t> out, raw, near;
  std::vector<std::optional<double>> estimates;  // after every `estimate_every` mic frames
};

// Frames arrive when complete plus 0-30 ms of jitter, never before the one before them.
// With `packet_jitter_ms`, each frame's packet time lies up to that much before its stamp.
DriftingRun RunDrifting(testing::DriftingEchoScene& scene, size_t mic_frames, size_t estimate_every,
                        std::unique_ptr<AudioProcessingPort> processor = NewAudioProcessing(),
                        int packet_jitter_ms = 0) {
  std::mt19937 jitter_rng(5);
  std::uniform_int_distribution<uint64_t> jitter(
      0, static_cast<uint64_t>(packet_jitter_ms) * 1'000'000);
  testing::FakeClock clock;
  AecCoordinator coordinator({AecMode::kAuto, 200}, std::move(processor), clock);
  EXPECT_TRUE(coordinator.Start());
  DriftingRun run;
  run.frames.resize(mic_frames);
  // On the grid of the first microphone frame's stamp, laid once that frame is made (making
  // one moves the scene on); nothing goes out before it.
  std::optional<testing::MicTimeline> out;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) { out->Add(frame); };
  testing::DriftingArrivals arrivals(scene.loopback_ppm());
  for (size_t j = 0; j < mic_frames;) {
    const testing::DriftingArrivals::Arrival arrival = arrivals.Next();
    clock.AdvanceMs(arrival.at_ms - clock.NowMs());
    if (arrival.loopback) {
      if (scene.LoopbackDelivers(arrival.index)) {
        InternalAudioFrame frame = scene.Loopback(arrival.index);
        frame.timing.qpc_ns -= jitter(jitter_rng);
        coordinator.OnReferenceFrame(frame, callback);
      }
    } else {
      InternalAudioFrame near;
      InternalAudioFrame mic = scene.Mic(j, &near);
      if (!out) out.emplace(mic.timestamp_ns, mic_frames * kInternalFrameSamples);
      run.raw.insert(run.raw.end(), mic.samples.begin(), mic.samples.end());
      run.near.insert(run.near.end(), near.samples.begin(), near.samples.end());
      mic.timing.qpc_ns -= jitter(jitter_rng);
      coordinator.OnMicFrame(mic, callback);
      if (++j % estimate_every == 0) run.estimates.push_back(coordinator.estimated_delay_ms());
    }
  }
  EXPECT_EQ(out->Holes(), 0u);
  EXPECT_EQ(out->overlaps, 0u);
  run.out = out->samples;
  for (size_t f = 0; f < mic_frames; ++f) {
    FrameStat& stat = run.frames[f];
    const size_t from = f * kInternalFrameSamples;
    stat.delivered = out->Covers(from, from + kInternalFrameSamples);
    for (size_t i = from; i < from + kInternalFrameSamples; ++i) {
      const double r = run.raw[i], o = run.out[i];
      stat.raw += r * r;
      stat.out += o * o;
      stat.processed = stat.processed || run.raw[i] != run.out[i];
    }
  }
  return run;
}

struct Stretch {
  double erle_db, processed;
};

// Figures over microphone frames [from, to).
Stretch Measure(const DriftingRun& run, size_t from, size_t to) {
  double raw = 0, out = 0;
  size_t processed = 0;
  for (size_t f = from; f < to; ++f) {
    if (!run.frames[f].delivered) continue;  // the last frames' audio, still in the lag
    raw += run.frames[f].raw;
    out += run.frames[f].out;
    processed += run.frames[f].processed ? 1 : 0;
  }
  return {testing::ErleDb(raw, out),
          static_cast<double>(processed) / static_cast<double>(to - from)};
}

// The near voice in microphone frames [from, to) of the output (or of the raw microphone),
// at the output's lag.
testing::NearFigures MeasureNearVoice(const DriftingRun& run, size_t from, size_t to,
                                      bool raw = false) {
  const auto slice = [&](const std::vector<int16_t>& v) {
    return std::vector<int16_t>(v.begin() + static_cast<ptrdiff_t>(from * kInternalFrameSamples),
                                v.begin() + static_cast<ptrdiff_t>(to * kInternalFrameSamples));
  };
  return testing::MeasureNear(slice(raw ? run.raw : run.out), slice(run.near));
}

// Two devices on two crystals, the loopback 3000 ppm fast or slow against the microphone
// for 2 minutes: 360 ms of samples too many or too few, as 100 ppm make in an hour. Every
// 20 s after the first, the echo stays removed, nearly every frame is processed, and the
// estimated delay is within 10 ms of the true one. (Unmatched, 100 ppm alone took the
// canceller down to 20-45 dB.)
TEST(AecErle, EchoStaysRemovedWhileTheDevicesDrift) {
  constexpr int kDelayMs = 120;
  constexpr size_t kWindow = 2000;
  for (const double ppm : {3000.0, -3000.0}) {
    SCOPED_TRACE(ppm);
    testing::StatusCapture status;
    testing::DriftingEchoScene scene(kDelayMs, ppm, testing::Voice(5, 140, 0.25));
    const DriftingRun run = RunDrifting(scene, 6 * kWindow, kWindow);
    ASSERT_EQ(run.frames.size(), 6 * kWindow);
    for (size_t w = 1; w < 6; ++w) {
      SCOPED_TRACE("from " + std::to_string(w * 20) + " s");
      const Stretch stretch = Measure(run, w * kWindow, (w + 1) * kWindow);
      std::printf(
          "    loopback %+5.0f ppm, %3zu-%3zu s: ERLE %.1f dB, %.1f%% processed, "
          "estimate %.1f ms\n",
          ppm, w * 20, (w + 1) * 20, stretch.erle_db, 100 * stretch.processed,
          run.estimates[w].value_or(-1));
      EXPECT_GE(stretch.erle_db, 30.0);
      EXPECT_GE(stretch.processed, 0.95);
      ASSERT_TRUE(run.estimates[w].has_value());
      EXPECT_NEAR(*run.estimates[w], kDelayMs, 10.0);
    }
  }
}

// Double talk: the far end talks for 14 s, pauses 4 s and talks again; a near voice as
// loud as the echo talks from 8 s to 18 s, over the far end for 6 s, then alone. The
// output keeps the near voice's level within 3 dB while alone (from 14.5 s, past the
// echo's tail) and in double talk, the echo is 40 dB down where the far end talks alone,
// and the output lines up with the near voice at its stamps (the module's own lag taken
// out). The near voice's own gain and SI-SDR are reported: in this scene it keeps -3.9 dB
// of its own gain in double talk, and the output's SI-SDR is 4 dB above the raw
// microphone's: what is left of the echo, not the suppressor, is most of the difference.
TEST(AecErle, NearVoiceKeepsItsLevelInDoubleTalk) {
  testing::StatusCapture status;
  testing::DriftingEchoScene scene(120, 0, testing::Voice(5, 140, 0.25, {{0, 14}, {18, 26}}),
                                   testing::Voice(9, 210, 0.12, {{8, 18}}));
  const DriftingRun run = RunDrifting(scene, 2600, 100);
  const Stretch far_only = Measure(run, 300, 800);
  const Stretch far_again = Measure(run, 2100, 2600);
  const testing::NearFigures alone = MeasureNearVoice(run, 1450, 1800);
  const testing::NearFigures both = MeasureNearVoice(run, 800, 1400);
  const testing::NearFigures unprocessed = MeasureNearVoice(run, 800, 1400, true);
  std::printf(
      "    far end alone: ERLE %.1f dB (3-8 s), %.1f dB (21-26 s); near voice alone / in double "
      "talk: level %+.1f / %+.1f dB, own gain %+.1f / %+.1f dB, SI-SDR %.1f / %.1f dB (raw "
      "microphone %.1f dB), output lag %.1f ms\n",
      far_only.erle_db, far_again.erle_db, alone.level_error_db, both.level_error_db, alone.gain_db,
      both.gain_db, alone.si_sdr_db, both.si_sdr_db, unprocessed.si_sdr_db,
      static_cast<double>(both.lag_samples) / 48.0);
  ::testing::Test::RecordProperty("double_talk_si_sdr_db", std::to_string(both.si_sdr_db));
  EXPECT_GE(far_only.erle_db, 40.0);
  EXPECT_GE(far_again.erle_db, 40.0);
  EXPECT_LE(std::abs(alone.level_error_db), 3.0);
  EXPECT_LE(std::abs(both.level_error_db), 3.0);
  EXPECT_LE(alone.lag_samples, 1u);
  EXPECT_LE(both.lag_samples, 1u);
}

// In a reverberant room the echo's tail lasts well past the canceller's linear filter, and
// while the near voice talks the canceller has to tell that tail from the voice: it keeps
// the voice's own component within a few dB and still takes the far end's echo down when
// it talks alone.
TEST(AecErle, NearVoiceIsKeptInDoubleTalkInAReverberantRoom) {
  testing::StatusCapture status;
  testing::DriftingEchoScene scene(120, 0, testing::Voice(5, 140, 0.25, {{0, 14}, {18, 26}}),
                                   testing::Voice(9, 210, 0.12, {{8, 18}}), 0.4);
  const DriftingRun run = RunDrifting(scene, 1500, 100);  // to the end of the double talk
  const Stretch far_only = Measure(run, 300, 800);
  const testing::NearFigures both = MeasureNearVoice(run, 800, 1400);
  const testing::NearFigures unprocessed = MeasureNearVoice(run, 800, 1400, true);
  std::printf(
      "    RT60 0.4 s: far end alone ERLE %.1f dB (3-8 s); near voice in double talk: own gain "
      "%+.1f dB, SI-SDR %.1f dB (raw microphone %.1f dB)\n",
      far_only.erle_db, both.gain_db, both.si_sdr_db, unprocessed.si_sdr_db);
  // With AEC3's default echo tail in double talk the voice's own gain was -8.7 dB and its
  // SI-SDR 1.7 dB above the raw microphone's; with loopcap's shorter one -6.9 dB and 2.6 dB.
  EXPECT_GE(far_only.erle_db, 35.0);
  EXPECT_GE(both.gain_db, -7.8);
  EXPECT_GE(both.si_sdr_db - unprocessed.si_sdr_db, 1.5);
}

// The output starts with the first whole frame after the lag and ends the lag's length
// (plus a frame waiting for its chunk) before the input.
const size_t kLag = NewAudioProcessing()->output_lag_samples();
const size_t kStartMissing = FramesWithheldAtStart(kLag) * kInternalFrameSamples - kLag;
const size_t kEndMissing = kLag + kInternalFrameSamples;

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
      // All the audio goes out, the first second too, but for the first frames that would
      // reach back before the microphone's start and the lag's last frames, one of which
      // may still wait for its chunk.
      EXPECT_LE(result.start_missing, kStartMissing);
      EXPECT_LE(result.end_missing, kEndMissing);
    }
  }
}

// Two devices' frames fall at any offset from one another, so the reference fed with a
// microphone frame runs on past it by 5-15 ms. A short path's echo is removed at every
// offset: the reference ending with the frame left 4-14 dB removed, and an echo 1.7-2.5 ms
// after the reference fed lost the canceller its model after about 4 s.
TEST(AecErle, EchoOfAShortPathIsRemovedAtEveryOffsetOfTheTwoStreamsFrames) {
  // The loopback's frames 0, 2.5, 4.9 and 7.5 ms before the microphone's: the reference
  // then runs on 10, 7.5, 5.1 and 12.5 ms past the frame.
  for (const size_t early : {0, 120, 234, 360}) {
    SCOPED_TRACE("loopback frames " + std::to_string(early) + " samples earlier");
    testing::StatusCapture status;
    testing::FakeClock clock;
    const Result result = RunEcho(0, 10, {.loopback_early = early}, clock);
    std::printf("    loopback frames %3zu samples earlier: ERLE %.1f dB after 3 s\n", early,
                result.erle_db);
    EXPECT_GE(result.erle_db, 30.0);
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
    EXPECT_GE(result.processed_share, 0.95);
  }
}

// The loopback loses 1.5 s while the far end plays on, then resumes with times from before
// the gap. From 3 s after, every frame is processed again and the echo removed.
TEST(AecErle, EchoIsRemovedAgainAfterTheLoopbackResumedWithStaleTimes) {
  for (const int delay : {40, 120, 450}) {
    SCOPED_TRACE(delay);
    testing::StatusCapture status;
    testing::FakeClock clock;
    const Result result =
        RunEcho(delay, 12, {.lost_begin = 200, .lost_end = 350}, clock, NewAudioProcessing(), true);
    std::printf(
        "    delay %3d ms, loopback back after 1.5 s with stale times: ERLE %.1f dB, "
        "%.1f%% processed from 3 s after\n",
        delay, result.erle_db, 100 * result.processed_share);
    EXPECT_GE(result.erle_db, 30.0);
    EXPECT_GE(result.processed_share, 0.95);
  }
}

// The microphone reconnects after 300 ms without audio while the far end plays on in a
// reverberant room: its next frames find that much reference waiting, and the pairing moves
// to the estimated delay, which the room's tail pulls late. Paired at the estimate itself,
// the module lost the echo's start and removed 18-24 dB; with the headroom, and started
// afresh for the new connection, the echo is at least 25 dB down from 3 s after. Only the
// lost frames and those withheld after the gap are missing.
TEST(AecErle, EchoIsRemovedAgainAfterTheMicrophoneReconnected) {
  for (const int delay : {40, 120, 450}) {
    SCOPED_TRACE(delay);
    testing::StatusCapture status;
    testing::FakeClock clock;
    const Result result = RunEcho(delay, 12, {.mic_lost_begin = 400, .mic_lost_end = 430}, clock,
                                  NewAudioProcessing(), false, 0.4);
    std::printf(
        "    delay %3d ms, microphone back after 300 ms: ERLE %.1f dB, %.1f%% processed "
        "from 3 s after\n",
        delay, result.erle_db, 100 * result.processed_share);
    EXPECT_GE(result.erle_db, 25.0);
    EXPECT_GE(result.processed_share, 0.95);
  }
}

// Frames are paired, and the devices' rates measured, by the frames' stamps, which lie on
// each stream's filtered line. The device time of the packet a frame was cut from lies up
// to a packet before it and jitters (PulseAudio's packets of 3 ms and less come with times
// a millisecond or two apart): the loopback 300 ppm fast, packet times up to 8 ms early,
// and after the first 20 s the echo stays removed.
TEST(AecErle, EchoStaysRemovedWhenPacketTimesJitter) {
  constexpr size_t kWindow = 2000;
  testing::StatusCapture status;
  testing::DriftingEchoScene scene(120, 300, testing::Voice(5, 140, 0.25));
  const DriftingRun run = RunDrifting(scene, 3 * kWindow, kWindow, NewAudioProcessing(), 8);
  for (size_t w = 1; w < 3; ++w) {
    const Stretch stretch = Measure(run, w * kWindow, (w + 1) * kWindow);
    std::printf("    packet times up to 8 ms early, %3zu-%3zu s: ERLE %.1f dB, %.1f%% processed\n",
                w * 20, (w + 1) * 20, stretch.erle_db, 100 * stretch.processed);
    EXPECT_GE(stretch.erle_db, 30.0);
    EXPECT_GE(stretch.processed, 0.95);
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
  // Nothing lost, and everything after the failure raw, in its place.
  EXPECT_LE(result.start_missing, kStartMissing);
  EXPECT_LE(result.end_missing, kEndMissing);
  size_t raw = 0;
  for (size_t index = 0; index < scene.frames(); ++index) {
    const size_t from = index * kInternalFrameSamples;
    const InternalAudioFrame mic = EchoScene::Frame(scene.mic, index, CaptureSource::kMic);
    raw += result.out.Covers(from, from + kInternalFrameSamples) &&
                   std::equal(mic.samples.begin(), mic.samples.end(),
                              result.out.samples.begin() + static_cast<ptrdiff_t>(from))
               ? 1
               : 0;
  }
  EXPECT_GE(raw, scene.frames() - 300 - FramesWithheldAtStart(kLag));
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
  testing::MicTimeline out(EchoScene::Frame(scene.mic, 0, CaptureSource::kMic).timestamp_ns,
                           scene.frames() * kInternalFrameSamples);
  const AecOutputCallback callback = [&](InternalAudioFrame frame) { out.Add(frame); };
  for (size_t index = 0; index < scene.frames(); ++index) {
    clock.AdvanceMs(10);
    coordinator.OnReferenceFrame(EchoScene::Frame(scene.far, index, CaptureSource::kSystem),
                                 callback);
    coordinator.OnMicFrame(EchoScene::Frame(scene.mic, index, CaptureSource::kMic), callback);
  }
  double raw_error = 0, processed_error = 0;
  // Every sample of the first second goes out, but for those before the first whole frame.
  ASSERT_LE(out.FirstCovered(), kStartMissing);
  ASSERT_TRUE(out.Covers(out.FirstCovered(), 100 * kInternalFrameSamples));
  for (size_t index = 0; index < 100; ++index) {
    const InternalAudioFrame raw = EchoScene::Frame(scene.mic, index, CaptureSource::kMic);
    const InternalAudioFrame clean = EchoScene::Frame(near, index, CaptureSource::kMic);
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      const size_t at = index * kInternalFrameSamples + i;
      if (!out.covered[at]) continue;
      const double r = raw.samples[i] - clean.samples[i];
      const double p = out.samples[at] - clean.samples[i];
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
