#include "aec/aec_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>

#include "aec_frames.h"
#include "fake_apm.h"
#include "fake_audio.h"
#include "session/echo_cancelled_session.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::ApmLog;
using testing::FakeApm;
using testing::FakeClock;
using testing::StatusCapture;

constexpr uint64_t kMs = 1'000'000;

InternalAudioFrame Frame(CaptureSource source, uint64_t ts_ms, int16_t id, double level = 0) {
  return testing::AecFrame(source, ts_ms, id, level);
}

class AecTest : public ::testing::Test {
 protected:
  void Make(AecConfig config = {AecMode::kAuto, 200}) {
    coordinator_ =
        std::make_unique<AecCoordinator>(config, std::make_unique<FakeApm>(apm_), clock_);
  }
  void Started(AecConfig config = {AecMode::kAuto, 200}) {
    Make(config);
    ASSERT_TRUE(coordinator_->Start());
  }
  void Reference(uint64_t ts_ms, int16_t id = 1) {
    coordinator_->OnReferenceFrame(Frame(CaptureSource::kSystem, ts_ms, id), callback_);
  }
  void Mic(uint64_t ts_ms, int16_t id) {
    coordinator_->OnMicFrame(Frame(CaptureSource::kMic, ts_ms, id), callback_);
  }
  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> lines;
    for (const auto& line : status_.Lines()) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  std::vector<std::string> Operations() {
    std::vector<std::string> ops;
    for (const auto& line : Lines()) ops.push_back(line.value("operation", ""));
    return ops;
  }

  FakeClock clock_;
  ApmLog apm_;
  StatusCapture status_;
  std::unique_ptr<AecCoordinator> coordinator_;
  std::vector<InternalAudioFrame> out_;
  AecOutputCallback callback_ = [this](InternalAudioFrame frame) { out_.push_back(frame); };
};

TEST_F(AecTest, StartLinesForEachPath) {
  const struct {
    AecMode mode;
    bool create_fails;
    bool started;
    const char* line;
  } cases[] = {
      {AecMode::kSystem, false, false,
       R"({"code":"CAPTURE_STATUS","message":"Audio capture status.","stream":"mic",)"
       R"("domain":"local_capture","stage":"start","reason":"backend_unavailable",)"
       R"("recoverable":false,"raw_code":"CAPTURE_STATUS","backend":"windows_system_aec",)"
       R"("operation":"WindowsSystemAec.Unsupported","status":"aec_system_unavailable"})"},
      {AecMode::kAuto, true, false,
       R"({"code":"CAPTURE_STATUS","message":"Audio capture status.","stream":"mic",)"
       R"("domain":"local_capture","stage":"start","reason":"backend_unavailable",)"
       R"("recoverable":false,"raw_code":"CAPTURE_STATUS","backend":"webrtc_aec",)"
       R"("operation":"AudioProcessingBuilder.Create","status":"aec_disabled"})"},
      {AecMode::kWebrtc, false, true,
       R"({"code":"CAPTURE_STATUS","message":"Audio capture status.","stream":"mic",)"
       R"("domain":"local_capture","stage":"start","reason":"ok","recoverable":true,)"
       R"("raw_code":"CAPTURE_STATUS","backend":"webrtc_aec","operation":"WebrtcAec.Start",)"
       R"("status":"aec_enabled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StatusCapture status;
    ApmLog apm;
    apm.create_fails = c.create_fails;
    AecCoordinator coordinator({c.mode, 200}, std::make_unique<FakeApm>(apm), clock_);
    EXPECT_EQ(coordinator.Start(), c.started);
    EXPECT_EQ(status.Lines(), std::vector<std::string>{std::string(c.line) + "\n"});
    // Not enabled: references are dropped and microphone frames pass through raw.
    std::vector<InternalAudioFrame> out;
    coordinator.OnReferenceFrame(Frame(CaptureSource::kSystem, 0, 1), callback_);
    coordinator.OnMicFrame(Frame(CaptureSource::kMic, 0, 7),
                           [&out](InternalAudioFrame f) { out.push_back(f); });
    EXPECT_EQ(out.size(), c.started ? 0u : 1u);
  }
  EXPECT_EQ(apm_.calls.size(), 0u);
}

TEST_F(AecTest, FirstPairingUsesTheHintThenTheMeasuredDelay) {
  Started({AecMode::kAuto, 900});  // the hint is clamped to 500
  for (uint64_t t = 0; t <= 600; t += 10) Reference(t, static_cast<int16_t>(t / 10));
  Mic(600, 100);
  ASSERT_EQ(out_.size(), 1u);
  // The module is told the delay the pairing stands at: 500 less the headroom.
  EXPECT_EQ(apm_.delays, std::vector<int>{440});
  // Paired with the headroom: chunks up to the one after the match at 160 ms were taken;
  // only that one was fed.
  EXPECT_EQ(apm_.reference_firsts, std::vector<int16_t>{17});
  EXPECT_EQ(coordinator_->reference_buffered(), 43u);
  EXPECT_EQ(out_[0].samples[0], 50);  // the fake halves the microphone
  EXPECT_EQ(out_[0].timestamp_ns, 600 * kMs);
  Mic(610, 101);  // the previous pairing's delay (500) is used while confidence is low
  EXPECT_EQ(apm_.delays.back(), 440);
}

TEST_F(AecTest, MatchToleranceIsFiveMilliseconds) {
  Started({AecMode::kAuto, 100});  // paired 100 - 60 ms of headroom = 40 ms before the frame
  Reference(160, 1);
  Reference(165, 2);  // exactly 5 ms after the target of a frame at 200 ms: still matches
  Reference(171, 3);  // 6 ms after: not the match, but the chunk after it
  Reference(176, 4);  // 6 ms after the chunk after the match: left for the next frame
  Mic(200, 9);
  EXPECT_EQ(apm_.delays, std::vector<int>{35});
  EXPECT_EQ(apm_.reference_firsts, std::vector<int16_t>{3});
  EXPECT_EQ(coordinator_->reference_buffered(), 1u);
}

// The canceller gets the chunk after each frame's match before the frame, the match taken
// kAlignmentHeadroomMs after the delay's (here 200 - 60 ms before the frame), and exactly
// one chunk per frame: chunks left behind when the microphone skips time are not fed. The
// delay is still measured from the match, so a steady delay stays where it is.
TEST_F(AecTest, ReferenceLeadsByOneChunkAndTheLibraryGetsOneChunkPerFrame) {
  Started({AecMode::kAuto, 200});
  for (uint64_t t = 0; t <= 700; t += 10) Reference(t, static_cast<int16_t>(t / 10));
  for (uint64_t t = 300; t <= 400; t += 10) Mic(t, 1);
  Mic(600, 1);  // 190 ms of microphone missing
  EXPECT_EQ(apm_.streams, "RCRCRCRCRCRCRCRCRCRCRCRC");
  EXPECT_EQ(apm_.reference_firsts,
            (std::vector<int16_t>{17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 47}));
  EXPECT_EQ(apm_.delays, std::vector<int>(12, 140));

  // A frame waits for the chunk after its match, not only for the match.
  apm_ = ApmLog{};
  out_.clear();
  Started({AecMode::kAuto, 0});
  Reference(1000);
  Mic(1000, 1);
  EXPECT_TRUE(out_.empty());
  Reference(1010);
  EXPECT_EQ(out_.size(), 1u);
  EXPECT_EQ(apm_.delays, std::vector<int>{0});
}

// Every chunk skipped makes the canceller find its delay again, so when the estimated delay
// shortens a little the pairing stays where it is while the next chunk leaves 20 ms of the
// delay; only beyond that does it move to the estimate. The loopback runs 300 ms ahead, so
// the first pairing stands 60 ms short of the estimate (240 ms); the echo's delay then
// becomes 220 ms (40 ms left: held), then 150 ms (the pairing moves).
TEST_F(AecTest, ThePairingHoldsWhileTheNextChunkLeavesHeadroom) {
  Started({AecMode::kAuto, 240});
  std::mt19937 rng(7);
  std::vector<double> envelope(1430);
  for (auto& level : envelope) level = 0.02 + 0.5 * (rng() % 2);
  // Chunk k is stamped 9.7 s + 10k ms: 300 ms of the loopback are buffered when the
  // microphone starts at 10 s, and from then on both streams come in step.
  const auto chunk = [&](size_t k) {
    coordinator_->OnReferenceFrame(
        Frame(CaptureSource::kSystem, 9'700 + 10 * k, static_cast<int16_t>(k), envelope[k]),
        callback_);
  };
  for (size_t k = 0; k < 30; ++k) chunk(k);
  const auto echo_chunks = [](size_t i) -> size_t { return i < 600 ? 24 : i < 1000 ? 22 : 15; };
  std::vector<size_t> skips_at;  // the microphone frames whose chunk skipped one or more
  for (size_t i = 0; i < 1400; ++i) {
    chunk(i + 30);
    const size_t fed = apm_.reference_firsts.size();
    const double level = envelope[i + 30 - echo_chunks(i)] * 0.3;
    coordinator_->OnMicFrame(
        Frame(CaptureSource::kMic, 10'000 + 10 * i, static_cast<int16_t>(i), level), callback_);
    if (fed > 0 && apm_.reference_firsts.size() > fed &&
        apm_.reference_firsts.back() != apm_.reference_firsts[fed - 1] + 1) {
      skips_at.push_back(i);
    }
  }
  ASSERT_NEAR(coordinator_->estimated_delay_ms().value_or(0), 150, 10);
  // The first pairing 60 ms short of 240 ms; no skip while the delay is 220 ms (40 ms of
  // headroom left); a move once it is 150 ms.
  ASSERT_FALSE(apm_.delays.empty());
  EXPECT_EQ(apm_.delays.front(), 180);
  ASSERT_FALSE(skips_at.empty());
  EXPECT_GE(skips_at.front(), 1000u);
  EXPECT_LT(skips_at.front(), 1300u);  // the estimate follows in about 1.4 s
}

// A gap in the reference leaves the frames whose chunks fell into it unprocessed, and the
// pairing resumes where it stood (30 ms before the frame), not with the first chunk after
// the gap: a pairing moved forward makes the canceller find its delay again.
TEST_F(AecTest, AfterAGapInTheReferenceThePairingResumesWhereItStood) {
  Started({AecMode::kAuto, 100});  // paired 100 - 60 ms of headroom, and the lead chunk
  for (uint64_t t = 0; t <= 390; t += 10) Reference(t, static_cast<int16_t>(t / 10));
  for (uint64_t t = 450; t <= 600; t += 10) Reference(t, static_cast<int16_t>(t / 10));
  for (uint64_t t = 300; t <= 590; t += 10) Mic(t, static_cast<int16_t>(t / 10));
  std::vector<int16_t> fed(13);
  std::iota(fed.begin(), fed.end(), 27);                    // frames 300-420
  for (int16_t id = 45; id <= 56; ++id) fed.push_back(id);  // frames 480-590
  EXPECT_EQ(apm_.reference_firsts, fed);
  ASSERT_EQ(out_.size(), 30u);
  for (const InternalAudioFrame& frame : out_) {
    const uint64_t t = frame.timestamp_ns / kMs;
    const bool raw = t >= 430 && t <= 470;
    EXPECT_EQ(frame.samples[0], raw ? t / 10 : t / 20) << t;
  }
}

// A microphone that loses audio (a server that overran its buffer) takes the reference of
// the lost time with it: the pairing stands where it stood, so the canceller keeps the delay
// it found. Here both streams start together, so the pairing stands at the frame's own time
// and the canceller finds the whole delay itself; the next chunk (the lost time's first)
// would have moved the pairing by the loss.
TEST_F(AecTest, AfterTheMicrophoneLostAudioThePairingStandsWhereItStood) {
  Started({AecMode::kAuto, 200});
  const auto id = [](uint64_t t) { return static_cast<int16_t>((t - 1000) / 10); };
  for (uint64_t t = 1000; t <= 1500; t += 10) {
    Reference(t, id(t));
    if (t < 1200 || (t >= 1300 && t < 1500)) Mic(t, id(t));  // 100 ms lost
  }
  ASSERT_EQ(apm_.mic_firsts.size(), 40u);
  ASSERT_EQ(apm_.reference_firsts.size(), 40u);
  // Each frame was fed the chunk of its own time, after the loss as before it (but the
  // last, which took the chunk that came after it).
  for (size_t k = 0; k + 1 < apm_.mic_firsts.size(); ++k) {
    EXPECT_EQ(apm_.reference_firsts[k], apm_.mic_firsts[k]) << k;
  }
  EXPECT_EQ(std::set<int>(apm_.delays.begin(), apm_.delays.end()), std::set<int>{0});
  EXPECT_EQ(out_.size(), 40u);
}

// A new microphone connection after a gap starts the module afresh (it may be another
// device, another echo path); one that follows on does not, since the module's output
// still holds the audio before it. A module that cannot be made again sends the rest raw.
TEST_F(AecTest, AMicrophoneReconnectedAfterAGapStartsTheModuleAfresh) {
  for (const bool gap : {false, true}) {
    for (const bool create_fails : {false, true}) {
      SCOPED_TRACE(std::to_string(gap) + " " + std::to_string(create_fails));
      apm_ = ApmLog{};
      out_.clear();
      Started({AecMode::kAuto, 0});
      for (uint64_t t = 1000; t <= 1800; t += 10) Reference(t);
      for (uint64_t t = 1000; t < 1200; t += 10) Mic(t, 100);
      apm_.create_fails = create_fails;
      const uint64_t back = gap ? 1500 : 1200;
      InternalAudioFrame first = Frame(CaptureSource::kMic, back, 100);
      first.timing.connection_start = true;
      coordinator_->OnMicFrame(first, callback_);
      for (uint64_t t = back + 10; t < back + 100; t += 10) Mic(t, 100);
      const long creates = std::count(apm_.calls.begin(), apm_.calls.end(), "Create");
      EXPECT_EQ(creates, gap ? 2 : 1);
      ASSERT_EQ(out_.size(), 30u);  // every frame once
      const bool raw_after = gap && create_fails;
      EXPECT_EQ(out_.back().samples[0], raw_after ? 100 : 50);
      EXPECT_EQ(coordinator_->raw_passthrough(), raw_after);
    }
  }
}

// When the loopback starts after the microphone, frames still waiting from before it are
// not paired with its audio: they leave raw at once, and so does a frame whose own time the
// first chunk lies more than 5 ms after. The first frame of the chunk's time pairs with it:
// paired with audio from after its time, it and every frame after it would wait for the
// loopback by that much.
TEST_F(AecTest, FramesOlderThanEveryBufferedChunkLeaveRawAtOnce) {
  Started({AecMode::kAuto, 200});
  Mic(1000, 1);
  Mic(1010, 2);
  clock_.AdvanceMs(30);
  Reference(1026, 7);  // after 1000 + 10 + 5 and 1010 + 10 + 5: later audio than theirs
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0].samples[0], 1);  // raw, in order, without waiting out the 80 ms
  EXPECT_EQ(out_[1].samples[0], 2);
  EXPECT_EQ(coordinator_->anomaly_count(), 2);  // reference underruns
  EXPECT_TRUE(apm_.reference_firsts.empty());
  Mic(1020, 3);  // the chunk lies 6 ms after it: within the lead, but after its time
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[2].samples[0], 3);  // raw
  Mic(1030, 4);                      // the chunk is within its own time
  ASSERT_EQ(out_.size(), 4u);
  EXPECT_EQ(out_[3].samples[0], 2);  // processed (halved) at once
  EXPECT_EQ(apm_.reference_firsts, std::vector<int16_t>{7});
  Mic(1040, 5);  // waits for the chunk of its own time
  EXPECT_EQ(out_.size(), 4u);
  Reference(1036, 8);
  EXPECT_EQ(out_.size(), 5u);
  EXPECT_EQ(apm_.reference_firsts, (std::vector<int16_t>{7, 8}));
}

// The pairing usually starts from the hint, further back than the loopback reaches, so it
// stands at the frames' own time and goes on one chunk a frame. Once the estimate finds a
// short delay (here 40 ms, within the headroom), the chunk after the match is where the
// pairing would stand, but moving there would make the canceller find its delay again, so
// it stays at the oldest chunk. A frame then goes as soon as that chunk has come; it does
// not wait for the next one, which it is not fed.
TEST_F(AecTest, AFrameWaitsOnlyForTheChunkItIsFed) {
  Started({AecMode::kAuto, 200});
  std::mt19937 rng(3);
  std::vector<double> envelope(700);
  for (auto& level : envelope) level = 0.02 + 0.5 * (rng() % 2);
  size_t late = 0;
  for (size_t i = 0; i < envelope.size(); ++i) {
    // The microphone's frame comes first, the loopback's chunk of the same time after it.
    const double echo = i >= 4 ? envelope[i - 4] * 0.3 : 0.0;
    coordinator_->OnMicFrame(
        Frame(CaptureSource::kMic, 10'000 + 10 * i, static_cast<int16_t>(i), echo), callback_);
    coordinator_->OnReferenceFrame(
        Frame(CaptureSource::kSystem, 10'000 + 10 * i, static_cast<int16_t>(i), envelope[i]),
        callback_);
    if (i >= 300 && out_.size() != i + 1) ++late;
  }
  ASSERT_NEAR(coordinator_->estimated_delay_ms().value_or(0), 40, 10);
  ASSERT_GE(coordinator_->estimate_confidence(), kConfidenceToUseEstimate);
  EXPECT_EQ(late, 0u);
  // One chunk a frame, each the chunk of the frame's own time.
  EXPECT_EQ(apm_.mic_firsts.size(), envelope.size());
  EXPECT_EQ(apm_.reference_firsts, apm_.mic_firsts);
}

// With both streams in step and an estimated delay that reaches back further than the
// buffered reference, every frame takes the oldest chunk. A stalled loopback then makes a
// few frames leave raw; the chunks that come late for them are dropped, and the frames
// after them are fed the chunk at the same distance from them as before the stall.
TEST_F(AecTest, ChunksOfFramesThatLeftRawAreDroppedWhenTheyComeLate) {
  Started({AecMode::kAuto, 0});
  std::mt19937 rng(7);
  std::vector<double> envelope(400);
  for (auto& level : envelope) level = 0.02 + 0.5 * (rng() % 2);
  for (int i = 0; i < 400; ++i) {  // the microphone hears the loopback 240 ms later
    const auto t = static_cast<uint64_t>(10'000 + 10 * i);
    const auto id = static_cast<int16_t>(i);
    coordinator_->OnReferenceFrame(Frame(CaptureSource::kSystem, t, id, envelope[i]), callback_);
    const double mic_level = i >= 24 ? envelope[static_cast<size_t>(i - 24)] * 0.3 : 0.01;
    coordinator_->OnMicFrame(Frame(CaptureSource::kMic, t, id, mic_level), callback_);
  }
  ASSERT_NEAR(coordinator_->estimated_delay_ms().value_or(0), 240, 1.0);
  EXPECT_EQ(apm_.reference_firsts.back(), 399);  // the frame at 13.98 s got the chunk after it
  const size_t fed_before = apm_.reference_firsts.size();
  ASSERT_EQ(out_.size(), fed_before);

  for (int i = 400; i < 412; ++i) {  // 120 ms of microphone, no loopback
    Mic(static_cast<uint64_t>(10'000 + 10 * i), 0);
    clock_.AdvanceMs(10);
  }
  for (int i = 400; i < 412; ++i) {  // then the loopback's late frames at once
    Reference(static_cast<uint64_t>(10'000 + 10 * i), static_cast<int16_t>(i));
  }
  // Frames 399 .. 399 + raw - 1 left raw; every later one got the chunk after it, as before.
  const size_t raw = out_.size() - apm_.mic_firsts.size();
  EXPECT_GE(raw, 5u);
  ASSERT_GT(apm_.reference_firsts.size(), fed_before);
  for (size_t k = fed_before; k < apm_.reference_firsts.size(); ++k) {
    EXPECT_EQ(apm_.reference_firsts[k], static_cast<int16_t>(399 + raw + 1 + (k - fed_before)));
  }
  EXPECT_EQ(apm_.streams.find("RR"), std::string::npos);
}

// Dropping the late chunks of frames that left raw must never turn into dropping every
// chunk: the skip ends when the loopback has caught up, 80 ms after reference flows again,
// or once it has dropped one chunk per frame that left raw. Each scene runs 10 ms steps of
// both streams around one event at step 200; from 3 s after it, at least 95% of the
// microphone frames must be processed.
TEST_F(AecTest, SkippingLateReferenceCannotLatch) {
  struct Scene {
    const char* name;
    // The loopback's frames delivered at a step (their times in ms), and the microphone's.
    std::function<std::vector<uint64_t>(int step)> reference;
    std::function<uint64_t(int step)> mic;
    int steps;
  };
  const auto in_step = [](int step) { return static_cast<uint64_t>(10'000 + 10 * step); };
  const std::vector<Scene> scenes = {
      {"loopback back after 1.5 s, stamped from before the gap",
       [&](int step) {
         if (step >= 200 && step < 350) return std::vector<uint64_t>{};
         return std::vector<uint64_t>{in_step(step < 350 ? step : step - 150)};
       },
       in_step, 1000},
      {"loopback stalled 100 ms, then its frames at once and normal flow",
       [&](int step) {
         if (step >= 200 && step < 210) return std::vector<uint64_t>{};
         std::vector<uint64_t> times;
         for (int late = step == 210 ? 200 : step; late <= step; ++late) {
           times.push_back(in_step(late));
         }
         return times;
       },
       in_step, 1000},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    Started({AecMode::kAuto, 200});
    apm_ = {};
    out_.clear();
    for (int step = 0; step < scene.steps; ++step) {
      for (const uint64_t t : scene.reference(step)) Reference(t, 7);
      Mic(scene.mic(step), 100);
      clock_.AdvanceMs(10);
    }
    // Frames go out in order; those from 3 s after the event on are counted.
    const uint64_t from_ns = scene.mic(500) * kMs;
    size_t counted = 0, processed = 0;
    for (const InternalAudioFrame& frame : out_) {
      if (frame.timestamp_ns < from_ns) continue;
      ++counted;
      if (frame.samples[1] == 50) ++processed;
    }
    ASSERT_GT(counted, static_cast<size_t>(scene.steps - 510));
    EXPECT_GE(static_cast<double>(processed), 0.95 * static_cast<double>(counted))
        << processed << " of " << counted;
  }
}

TEST_F(AecTest, WithoutReferenceFramesWaitEightyMillisecondsThenLeaveRaw) {
  Started();
  for (int i = 0; i < 120; ++i) {  // 1.2 s of microphone, no reference at all
    Mic(static_cast<uint64_t>(1000 + 10 * i), static_cast<int16_t>(i));
    clock_.AdvanceMs(10);
  }
  // Each frame leaves raw once it has waited 80 ms, in order.
  ASSERT_GE(out_.size(), 110u);
  for (size_t i = 0; i < out_.size(); ++i) ASSERT_EQ(out_[i].samples[0], static_cast<int16_t>(i));
  const auto ops = Operations();
  const auto underruns = std::count(ops.begin(), ops.end(), "WebrtcAec.ReferenceUnderrun");
  EXPECT_EQ(underruns, 2);  // after the third anomaly, then one second of audio clock later
  const auto lines = Lines();
  const auto unavailable = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l["status"] == "aec_reference_unavailable";
  });
  EXPECT_EQ(unavailable, 1);
  EXPECT_TRUE(apm_.mic_firsts.empty());

  // The reference comes back: 500 ms of presence without a miss recovers, once.
  for (int i = 0; i < 70; ++i) {
    Reference(static_cast<uint64_t>(2000 + 10 * i));
    Mic(static_cast<uint64_t>(2200 + 10 * i), 0);
    clock_.AdvanceMs(10);
  }
  const auto after = Lines();
  const auto recovered = std::count_if(after.begin(), after.end(), [](const auto& l) {
    return l["status"] == "aec_reference_recovered";
  });
  EXPECT_EQ(recovered, 1);
}

TEST_F(AecTest, LateReferenceIsUsedAfterEightyMilliseconds) {
  Started({AecMode::kAuto, 0});
  Reference(100);
  Mic(500, 5);  // wants reference at 500 ms; the newest is 400 ms older
  EXPECT_TRUE(out_.empty());
  clock_.AdvanceMs(80);
  Reference(110);  // still behind; the frame has now waited 80 ms
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(coordinator_->reference_buffered(), 0u);  // the whole buffer was taken,
  EXPECT_EQ(apm_.reference_firsts.size(), 1u);        // its newest chunk fed
  EXPECT_EQ(apm_.delays, std::vector<int>{390});
  EXPECT_EQ(coordinator_->anomaly_count(), 1);
}

TEST_F(AecTest, OverrunsKeepTheNewestReferenceAndSendTheOldestMicRaw) {
  Started({AecMode::kAuto, 0});
  for (uint64_t t = 0; t <= 800; t += 10) Reference(t);  // 81 chunks, no microphone
  EXPECT_EQ(coordinator_->reference_buffered(), 80u);
  EXPECT_EQ(coordinator_->anomaly_count(), 1);
  Started({AecMode::kAuto, 0});
  for (int i = 0; i < 51; ++i) Mic(static_cast<uint64_t>(5000 + 10 * i), static_cast<int16_t>(i));
  ASSERT_EQ(out_.size(), 1u);  // the oldest went out unprocessed before the 51st was considered
  EXPECT_EQ(out_[0].samples[0], 0);
  EXPECT_EQ(coordinator_->mic_queued(), 50u);
}

TEST_F(AecTest, StabiliserFollowsSmallChangesAndStepsTowardConfirmedJumps) {
  Make();
  const std::vector<std::pair<int32_t, int32_t>> steps = {
      {100, 100},              // the first is taken as it is
      {160, 160},              // within 60 ms: followed at once
      {240, 160},              // 80 ms away: pending, first confirmation
      {250, 160},              // within 20 ms of the pending 240: second
      {230, 180},              // third: one step of at most 20 ms toward 240
      {245, 180},              // still more than 60 away: the confirmations start again
      {250, 180}, {255, 200},  // third again: another step
      {300, 200},              // 60 from the pending 240: a new pending value
      {900, 200},              // clamped to 500: another new pending value
      {250, 250},              // within 60 of the selected delay: followed, pending cleared
      {-5, 250},               // clamped to 0: pending
  };
  for (const auto& [measured, expected] : steps) {
    SCOPED_TRACE(measured);
    EXPECT_EQ(coordinator_->StabiliseDelay(measured), expected);
  }
}

// The library's first second goes out processed like every later frame: nothing withheld.
TEST_F(AecTest, FirstSecondIsDeliveredProcessed) {
  Started({AecMode::kAuto, 0});
  for (int i = 0; i < 101; ++i) {
    const auto t = static_cast<uint64_t>(1000 + 10 * i);
    Reference(t);
    Mic(t, static_cast<int16_t>(2 * i));
  }
  Reference(2010);  // the chunk after the last frame's match
  ASSERT_EQ(apm_.mic_firsts.size(), 101u);
  ASSERT_EQ(out_.size(), 101u);
  for (size_t i = 0; i < out_.size(); ++i) {
    EXPECT_EQ(out_[i].samples[0], static_cast<int16_t>(i));  // processed: the fake halves it
    EXPECT_EQ(out_[i].timestamp_ns, (1000 + 10 * i) * kMs);
  }
}

TEST_F(AecTest, StatsLineEveryFiveSecondsOfAudioAndBadStreamParameterIsNotAFailure) {
  apm_.failures["set_stream_delay_ms"] = {1, kApmBadStreamParameterWarning};
  Started({AecMode::kAuto, 0});
  for (int i = 0; i < 1100; ++i) {  // 11 s
    const auto t = static_cast<uint64_t>(1000 + 10 * i);
    Reference(t);
    Mic(t, 1);
  }
  Reference(12000);
  EXPECT_EQ(out_.size(), 1100u);
  EXPECT_FALSE(coordinator_->raw_passthrough());
  const auto ops = Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "WebrtcAec.Stats"), 3);  // at 0, 5 and 10 s
}

TEST_F(AecTest, LibraryFailureFallsBackToTheRawMicrophoneForGood) {
  apm_.failures["ProcessReverseStream"] = {2, -1};
  Started({AecMode::kAuto, 0});
  Mic(1000, 1);  // waits for its match and the chunk after it
  Mic(1010, 2);
  Reference(1000);
  Reference(1010);  // frame 1 is processed
  Reference(1020);  // frame 2's chunk fails
  Mic(1020, 3);
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[0].samples[0], 0);  // frame 1 processed (halved)
  EXPECT_EQ(out_[1].samples[0], 2);  // frame 2 raw, once
  EXPECT_EQ(out_[2].samples[0], 3);  // later frames raw at once
  const auto lines = Lines();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l["status"] == "aec_fallback_to_raw_mic"; }),
            1);
  EXPECT_EQ(apm_.reference_firsts.size(), 2u);  // later references are ignored
  EXPECT_TRUE(coordinator_->raw_passthrough());
}

// Over random interleavings, every microphone frame leaves exactly once and in order, and
// reference chunks reach the processor at most once and in order.
TEST_F(AecTest, PropertyEveryMicFrameLeavesOnceInOrder) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    apm_ = ApmLog{};
    if (seed % 5 == 0) apm_.failures["ProcessStream"] = {static_cast<int>(rng() % 200) + 1, -1};
    out_.clear();
    Started({AecMode::kAuto, static_cast<int32_t>(rng() % 300)});
    int16_t mic_id = 0;
    int16_t ref_id = 0;
    uint64_t mic_t = 5000, ref_t = 5000 - rng() % 200;
    for (int step = 0; step < 800; ++step) {
      const uint32_t r = rng() % 100;
      if (r < 45) {
        coordinator_->OnReferenceFrame(Frame(CaptureSource::kSystem, ref_t, ref_id++), callback_);
        ref_t += 10 + (rng() % 7 == 0 ? rng() % 300 : 0);  // occasional gaps
      } else if (r < 90) {
        coordinator_->OnMicFrame(Frame(CaptureSource::kMic, mic_t, mic_id++), callback_);
        mic_t += 10;
      } else {
        clock_.AdvanceMs(rng() % 120);  // arrival jitter and stalls
      }
    }
    {
      std::lock_guard<std::mutex> lock(coordinator_->lock());
      coordinator_->FlushMicQueueRaw(callback_);
    }
    // Every frame reaches the callback, in order, once.
    ASSERT_EQ(out_.size(), static_cast<size_t>(mic_id));
    uint64_t last_ts = 0;
    for (const auto& frame : out_) {
      ASSERT_GT(frame.timestamp_ns, last_ts);
      last_ts = frame.timestamp_ns;
    }
    for (size_t i = 1; i < apm_.reference_firsts.size(); ++i) {
      ASSERT_GT(apm_.reference_firsts[i], apm_.reference_firsts[i - 1]);
    }
    // One chunk before every processed frame, never two in a row.
    ASSERT_EQ(apm_.streams.find("RR"), std::string::npos);
    ASSERT_EQ(apm_.streams.find("CC"), std::string::npos);
  }
}

}  // namespace
}  // namespace loopcap

namespace loopcap {
namespace {

// Two 10 ms frames make a record, stamped for the audio it holds: the decimator's delay
// before the first frame's stamp. A stop flushes the half record padded with zeros.
TEST(OutputAccumulator, TwoFramesPerRecordStampedForTheirAudioAndPaddedFlush) {
  std::vector<AudioFrame> written;
  const std::function<void(const AudioFrame&)> write = [&](const AudioFrame& f) {
    written.push_back(f);
  };
  OutputAccumulator accumulator;
  accumulator.Add(Frame(CaptureSource::kMic, 100, 1000), write);
  EXPECT_TRUE(written.empty());
  accumulator.Add(Frame(CaptureSource::kMic, 110, 1000), write);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].timestamp_ns, 100 * kMs - Decimator::kDelayNs);
  EXPECT_EQ(written[0].source, CaptureSource::kMic);
  // The first samples hold the time before the first frame, silent; from the first
  // frame's own audio on the level is the input's.
  EXPECT_EQ(written[0].samples[0], 0);
  for (size_t i = Decimator::kTaps / 3 + 1; i < kFrameSamples; ++i) {
    ASSERT_EQ(written[0].samples[i], 1000) << i;
  }
  accumulator.Add(Frame(CaptureSource::kMic, 120, 1000), write);
  accumulator.Flush(write);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].samples[159], 1000);
  EXPECT_EQ(written[1].samples[160], 0);
  EXPECT_EQ(written[1].timestamp_ns, 120 * kMs - Decimator::kDelayNs);
  accumulator.Flush(write);
  EXPECT_EQ(written.size(), 2u);
}

// Two halves a gap apart are never one record: the lone half is reported lost, the next
// record starts after the gap, and nothing of the audio before the gap reaches it.
TEST(OutputAccumulator, NoRecordJoinsAudioAcrossAGap) {
  std::vector<AudioFrame> written;
  const std::function<void(const AudioFrame&)> write = [&](const AudioFrame& f) {
    written.push_back(f);
  };
  std::vector<CaptureSource> lost;
  OutputAccumulator accumulator([&](CaptureSource source) { lost.push_back(source); });
  accumulator.Add(Frame(CaptureSource::kMic, 100, 30000), write);
  accumulator.Add(Frame(CaptureSource::kMic, 140, 0), write);  // 30 ms lost in between
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(lost, std::vector<CaptureSource>{CaptureSource::kMic});
  accumulator.Add(Frame(CaptureSource::kMic, 150, 0), write);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].timestamp_ns, 140 * kMs - Decimator::kDelayNs);
  for (const int16_t v : written[0].samples) ASSERT_EQ(v, 0);
  // A second half within the filter's millisecond of 10 ms after the first follows it.
  InternalAudioFrame late = Frame(CaptureSource::kMic, 170, 4);
  late.timestamp_ns += 900'000;
  accumulator.Add(Frame(CaptureSource::kMic, 160, 5), write);
  accumulator.Add(late, write);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(lost.size(), 1u);
}

}  // namespace
}  // namespace loopcap
