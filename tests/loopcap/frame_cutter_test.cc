#include "capture/frame_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "capture/drop_report.h"
#include "capture/frame_queue.h"
#include "capture/push_frame.h"
#include "status_capture.h"

namespace loopcap {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t k20Ms = 20 * kMs;

struct Emitted {
  std::vector<int16_t> samples;
  uint64_t ts;
};

struct Collector {
  std::vector<Emitted> frames;
  auto Sink() {
    return [this](const int16_t* samples, size_t count, uint64_t ts) {
      frames.push_back({std::vector<int16_t>(samples, samples + count), ts});
    };
  }
};

std::vector<int16_t> Counting(size_t count, int start) {
  std::vector<int16_t> v(count);
  std::iota(v.begin(), v.end(), static_cast<int16_t>(start));
  return v;
}

TEST(FrameCutter, ChunksSpanningFramesTakeTheRightTimestamps) {
  FrameCutter cutter;
  cutter.Reset(320);
  Collector out;
  const uint64_t t = 1'000 * kMs;
  auto a = Counting(176, 0), b = Counting(160, 176), c = Counting(160, 336);
  cutter.Add(a.data(), a.size(), t, k20Ms, out.Sink());
  EXPECT_TRUE(out.frames.empty());
  cutter.Add(b.data(), b.size(), t + 10 * kMs, k20Ms, out.Sink());
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].ts, t);
  EXPECT_EQ(out.frames[0].samples, Counting(320, 0));
  cutter.Add(c.data(), c.size(), t + 20 * kMs, k20Ms, out.Sink());
  EXPECT_EQ(cutter.buffered(), 176u);
  // Sample 320 came 144 samples (9 ms) into the chunk stamped t + 10 ms.
  EXPECT_EQ(cutter.pending_ts(), t + 19 * kMs);
  auto d = Counting(144, 496);
  cutter.Add(d.data(), d.size(), t + 30 * kMs, k20Ms, out.Sink());
  ASSERT_EQ(out.frames.size(), 2u);
  // Chunk b came 1 ms before the line through the first expected it: the filter moves the
  // line a fraction of that towards it.
  EXPECT_NEAR(static_cast<double>(out.frames[1].ts), static_cast<double>(t + 20 * kMs), 0.5e6);
  EXPECT_EQ(out.frames[1].samples, Counting(320, 320));
}

TEST(FrameCutter, EarlyChunksAreHeldAtOneFrameAfterTheLastAndGapsAreKept) {
  FrameCutter cutter;
  cutter.Reset(320);
  Collector out;
  auto frame = Counting(320, 0);
  cutter.Add(frame.data(), 320, 100 * kMs, k20Ms, out.Sink());
  cutter.Add(frame.data(), 320, 105 * kMs, k20Ms, out.Sink());  // earlier than last + 20 ms
  cutter.Add(frame.data(), 320, 420 * kMs, k20Ms, out.Sink());  // 300 ms after the last
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.frames[1].ts, 120 * kMs);
  EXPECT_EQ(out.frames[2].ts, 420 * kMs);
}

// Device times that jitter and a device clock that runs fast or slow against the monotonic
// one: once the filter has settled, every frame is stamped on the device's true line and
// steps by the device's true frame period; before that, no step strays by more than aud0's
// millisecond of tolerance. Also where the first device times are late (a just-started
// server's first snapshots): the line moves back, and the stamps come back to it.
TEST(FrameCutter, FramesFollowTheFilteredDeviceClock) {
  struct Case {
    const char* name;
    double drift_ppm;  // device time per sample against the nominal rate
    int jitter_us;
    uint32_t chunk;         // samples per chunk
    int first_late_us = 0;  // how late the device times of the first 100 ms are
  };
  const Case cases[] = {
      {"steady, jittery", 0, 1500, 160},
      {"device 1000 ppm slow", 1000, 1500, 160},
      {"device 1000 ppm fast", -1000, 1500, 160},
      {"100 ppm, 3 ms jitter, 20 ms chunks", 100, 3000, 320},
      {"-100 ppm, 1 ms jitter, 7 ms chunks", -100, 1000, 112},
      {"first 100 ms 14 ms late, device 200 ppm fast", -200, 300, 160, 14000},
      {"first 100 ms 14 ms late, steady", 0, 300, 160, 14000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCutter cutter;
    cutter.Reset(320);
    Collector out;
    std::mt19937 rng(7);
    const double sample_ns = 62'500.0 * (1 + c.drift_ppm * 1e-6);
    const uint64_t start = 1'000'000 * kMs;
    size_t samples_in = 0;
    std::vector<int16_t> chunk(c.chunk);
    while (samples_in < 60 * 16000) {  // a minute
      int jitter = std::uniform_int_distribution<int>(-c.jitter_us, c.jitter_us)(rng);
      if (samples_in < 1600) jitter += c.first_late_us;
      const auto true_ns = static_cast<uint64_t>(static_cast<double>(samples_in) * sample_ns);
      cutter.Add(chunk.data(), chunk.size(), start + true_ns + jitter * 1000, k20Ms, out.Sink());
      samples_in += chunk.size();
    }
    ASSERT_GE(out.frames.size(), 2999u);
    const double true_period = 320 * sample_ns;
    double worst_step = 0, worst_settled_step = 0;
    std::vector<double> off_line;
    for (size_t i = 1; i < out.frames.size(); ++i) {
      const double true_ns = static_cast<double>(start) + static_cast<double>(i * 320) * sample_ns;
      const double step = static_cast<double>(out.frames[i].ts - out.frames[i - 1].ts);
      worst_step = std::max(worst_step, std::abs(step - 20e6));
      if (i < 250) continue;  // 5 s to settle
      off_line.push_back(std::abs(static_cast<double>(out.frames[i].ts) - true_ns));
      worst_settled_step = std::max(worst_settled_step, std::abs(step - true_period));
    }
    std::sort(off_line.begin(), off_line.end());
    EXPECT_LT(worst_step, 1e6);  // aud0 finds the capture continuous from the start
    // On the device's line within half a millisecond (99th percentile), stepping by its
    // period within a tenth of one.
    EXPECT_LT(off_line[off_line.size() * 99 / 100], 0.5e6);
    EXPECT_LT(worst_settled_step, 0.1e6);
  }
}

// A jump is left only where audio was lost: a device time far ahead, and still there 100 ms
// later (at once from 100 ms ahead). A shift of a few milliseconds is followed by the loop
// without a gap, and late packets are jitter: a lone one, or a stalled thread's backlog
// (under Wine a packet's time is when Wine handed it over, so a 40 ms stall makes packets
// 40, 30, 20 and 10 ms late).
TEST(FrameCutter, OnlyLostAudioLeavesAGapOfItsSize) {
  enum Pattern { kFromThenOn, kOnce, kBacklog };
  const struct {
    const char* name;
    uint64_t late_ns;  // the device time is this far ahead from 3 s on
    Pattern pattern;
    double gap_ns;            // the gap expected in the stamps
    size_t latest_gap_frame;  // where: the loss is at frame 150
    // The device time that confirms the loss (100 ms after it first showed) shows this much
    // less of it: the line restarts there, and the loop follows the rest.
    uint64_t confirm_short_ns = 0;
  } cases[] = {
      {"30 ms lost", 30'000'000, kFromThenOn, 30e6, 156},
      {"16 ms lost", 16'000'000, kFromThenOn, 16e6, 156},
      {"100 ms lost", 100'000'000, kFromThenOn, 100e6, 150},
      {"6 ms shift: followed, no gap", 6'000'000, kFromThenOn, 0, 0},
      {"10 ms late, once", 10'000'000, kOnce, 0, 0},
      {"40 ms late, once", 40'000'000, kOnce, 0, 0},
      {"a 40 ms stall's backlog", 40'000'000, kBacklog, 0, 0},
      {"a 90 ms stall's backlog", 90'000'000, kBacklog, 0, 0},
      {"3 ms, kept", 3'000'000, kFromThenOn, 0, 0},  // below the bound: followed smoothly
      // A server's snapshots after a pause of its graph: the restart takes 25 ms of the 37,
      // and the settling loop following the other 12 at more than a millisecond a frame
      // made a second gap of its own, and more, where nothing more was lost.
      {"37 ms lost, shown 12 ms short where confirmed", 37'000'000, kFromThenOn, 25e6, 156,
       12'000'000},
  };
  // The device time of 10 ms chunk i: on time, then late from chunk 300 (3 s) as the case
  // has it.
  const auto device_time = [](const auto& c, uint64_t i) {
    const uint64_t on_time = 1'000'000 * kMs + i * 10 * kMs;
    if (i < 300) return on_time;
    const uint64_t since = (i - 300) * 10 * kMs;
    switch (c.pattern) {
      case kFromThenOn:
        return on_time + c.late_ns - (i == 310 ? c.confirm_short_ns : 0);
      case kOnce:
        return on_time + (i == 300 ? c.late_ns : 0);
      case kBacklog:
        return on_time + (since < c.late_ns ? c.late_ns - since : 0);
    }
    return on_time;
  };
  // 20 ms frames are records; the echo-cancelled session cuts 10 ms frames and joins two
  // into a record, stamped as the first, so their steps count a record at a time.
  for (const auto& c : cases) {
    for (const size_t frame : {size_t{320}, size_t{160}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", frames of " << frame);
      const size_t per_record = 320 / frame;
      FrameCutter cutter;
      cutter.Reset(frame);
      Collector out;
      std::vector<int16_t> chunk(160);
      for (uint64_t i = 0; i < 1000; ++i) {  // 10 s of 10 ms chunks
        cutter.Add(chunk.data(), chunk.size(), device_time(c, i), k20Ms / per_record, out.Sink());
      }
      double largest = 0;
      size_t largest_at = 0;
      int beyond_tolerance = 0;
      for (size_t i = 1; i < out.frames.size() / per_record; ++i) {
        const double step = static_cast<double>(out.frames[i * per_record].ts -
                                                out.frames[(i - 1) * per_record].ts) -
                            20e6;
        if (step > largest) {
          largest = step;
          largest_at = i;
        }
        beyond_tolerance += std::abs(step) > 1e6;
      }
      if (c.gap_ns == 0) {
        EXPECT_EQ(beyond_tolerance, 0);
        EXPECT_LT(largest, 1e6);
      } else {
        EXPECT_EQ(beyond_tolerance, 1);  // one gap
        EXPECT_NEAR(largest, c.gap_ns, 2e6);
        EXPECT_GE(largest_at, 150u);
        EXPECT_LE(largest_at, c.latest_gap_frame);
      }
    }
  }
}

TEST(FrameCutter, CompactsOnlyAfter4096ConsumedSamples) {
  FrameCutter cutter;
  cutter.Reset(320);
  Collector out;
  auto chunk = Counting(320, 0);
  for (int i = 1; i <= 12; ++i) {
    cutter.Add(chunk.data(), 320, 0, k20Ms, out.Sink());
    EXPECT_EQ(cutter.read_offset(), 320u * static_cast<size_t>(i));
  }
  cutter.Add(chunk.data(), 320, 0, k20Ms, out.Sink());  // 13th frame: 4160 consumed
  EXPECT_EQ(cutter.read_offset(), 0u);
  EXPECT_EQ(out.frames.size(), 13u);
}

TEST(FrameCutter, FlushPadsTheRemainderWithZeros) {
  FrameCutter cutter;
  cutter.Reset(320);
  Collector out;
  auto chunk = Counting(420, 1);
  cutter.Add(chunk.data(), chunk.size(), 50 * kMs, k20Ms, out.Sink());
  cutter.Flush(k20Ms, out.Sink());
  ASSERT_EQ(out.frames.size(), 2u);
  std::vector<int16_t> expected = Counting(100, 321);
  expected.resize(320, 0);
  EXPECT_EQ(out.frames[1].samples, expected);
  EXPECT_EQ(out.frames[1].ts, 70 * kMs);
  cutter.Flush(k20Ms, out.Sink());  // nothing left: nothing emitted
  EXPECT_EQ(out.frames.size(), 2u);
}

TEST(FrameCutter, ZeroFrameSizeOrEmptyChunkDoesNothing) {
  FrameCutter cutter;
  Collector out;
  auto chunk = Counting(1000, 0);
  cutter.Reset(0);
  cutter.Add(chunk.data(), chunk.size(), 1, k20Ms, out.Sink());
  cutter.Reset(320);
  cutter.Add(chunk.data(), 0, 1, k20Ms, out.Sink());
  cutter.Flush(k20Ms, out.Sink());
  EXPECT_TRUE(out.frames.empty());
}

// Over random chunk sizes and timestamps (jittered, sometimes early, sometimes after gaps)
// no sample is lost, duplicated or reordered, and timestamps never step by less than a
// frame duration.
TEST(FrameCutter, PropertyNoSampleLostAndTimestampsMonotonic) {
  for (const size_t frame : {size_t{320}, size_t{480}}) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(::testing::Message() << "frame " << frame << " seed " << seed);
      std::mt19937 rng(seed);
      const uint64_t duration = frame == 320 ? k20Ms : 10 * kMs;
      FrameCutter cutter;
      cutter.Reset(frame);
      Collector out;
      int16_t next = 0;
      size_t total = 0;
      uint64_t clock = 5'000 * kMs;
      for (int chunk = 0; chunk < 400; ++chunk) {
        const size_t count = std::uniform_int_distribution<size_t>(0, 2000)(rng);
        std::vector<int16_t> samples(count);
        for (auto& s : samples) s = next++;
        total += count;
        const int jitter_ms = std::uniform_int_distribution<int>(-30, 30)(rng);
        clock += 10 * kMs;
        if (rng() % 50 == 0) clock += 500 * kMs;
        cutter.Add(samples.data(), count,
                   clock + static_cast<uint64_t>(static_cast<int64_t>(jitter_ms) * 1'000'000),
                   duration, out.Sink());
      }
      cutter.Flush(duration, out.Sink());
      ASSERT_EQ(out.frames.size(), (total + frame - 1) / frame);
      int16_t expected = 0;
      size_t seen = 0;
      for (size_t i = 0; i < out.frames.size(); ++i) {
        ASSERT_EQ(out.frames[i].samples.size(), frame);
        for (const int16_t s : out.frames[i].samples) {
          if (seen++ >= total) {
            ASSERT_EQ(s, 0);  // padding of the final frame
          } else {
            ASSERT_EQ(s, expected++);
          }
        }
        if (i > 0) {
          ASSERT_GE(out.frames[i].ts + FrameCutter::kStepSlackNs, out.frames[i - 1].ts + duration);
        }
      }
    }
  }
}

TEST(PushFrame, BuildsBothFormsWithPerSourceSequences) {
  FrameQueue<AudioFrame> plain;
  FrameQueue<InternalAudioFrame> internal;
  const uint64_t system_base = NextFrameSequence(CaptureSource::kSystem) + 1;
  const uint64_t mic_base = NextFrameSequence(CaptureSource::kMic) + 1;
  auto samples = Counting(480, 3);
  FrameTiming packet{
      .monotonic_ns = 9, .qpc_ns = 8, .device_position = 7, .has_qpc = true, .from_packet = true};

  PushFrame(CaptureSource::kSystem, plain, samples.data(), 320, 111, packet);
  PushFrame(CaptureSource::kSystem, plain, samples.data(), 319, 112, packet);  // dropped
  PushFrame(CaptureSource::kMic, internal, samples.data(), 480, 222, packet);
  packet.has_qpc = false;
  PushFrame(CaptureSource::kMic, internal, samples.data(), 480, 333, packet);

  ASSERT_EQ(plain.size(), 1u);
  const AudioFrame a = *plain.Pop();
  EXPECT_EQ(a.source, CaptureSource::kSystem);
  EXPECT_EQ(a.timestamp_ns, 111u);
  EXPECT_EQ(a.samples[319], 322);
  EXPECT_EQ(NextFrameSequence(CaptureSource::kSystem), system_base + 1);

  const InternalAudioFrame m1 = *internal.Pop();
  const InternalAudioFrame m2 = *internal.Pop();
  EXPECT_EQ(m1.timing.sequence, mic_base);
  EXPECT_EQ(m2.timing.sequence, mic_base + 1);
  EXPECT_EQ(m1.timing.qpc_ns, 222u);  // stamped where a consumer looks first
  EXPECT_EQ(m1.timing.monotonic_ns, 9u);
  EXPECT_EQ(m2.timing.monotonic_ns, 333u);
  EXPECT_EQ(m2.timing.qpc_ns, 8u);
  EXPECT_EQ(m2.samples[479], 482);
}

TEST(FrameQueue, CloseWakesTheWaiterAndPushAfterCloseStopsTheRun) {
  FrameQueue<AudioFrame> queue;
  g_running = true;
  std::thread closer([&queue] {
    AudioFrame frame;
    frame.timestamp_ns = 1;
    queue.Push(frame);
    queue.Close();
  });
  std::optional<AudioFrame> first = queue.Pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->timestamp_ns, 1u);
  EXPECT_FALSE(queue.Pop().has_value());
  closer.join();
  EXPECT_EQ(queue.Push(AudioFrame{}), PushOutcome::kClosed);
  EXPECT_FALSE(g_running.load());
  g_running = true;
}

// A drop is the loss of the stream whose frame went, whoever pushed; every dropped frame is
// reported exactly once: at most every 10 s while it goes on, the rest before the end.
TEST(FrameQueue, DropsAreCountedPerStreamThatLostAudioAndReportedOnce) {
  constexpr uint64_t kS = 1'000'000'000;
  testing::StatusCapture status;
  FrameQueue<AudioFrame> queue(4);
  const auto push = [&](CaptureSource source) {
    AudioFrame frame;
    frame.source = source;
    return queue.Push(frame);
  };
  for (int i = 0; i < 4; ++i) push(CaptureSource::kSystem);
  // The microphone pushes; the system's old frames make room.
  EXPECT_EQ(push(CaptureSource::kMic), PushOutcome::kStoredDroppedOldest);
  ReportDroppedFrames(queue, 100 * kS, false);
  for (int i = 0; i < 5; ++i) push(CaptureSource::kMic);  // 3 system and 2 mic frames go
  ReportDroppedFrames(queue, 105 * kS, false);            // within 10 s: nothing yet
  ReportDroppedFrames(queue, 106 * kS, true);             // the end of the run
  ReportDroppedFrames(queue, 107 * kS, true);             // nothing left
  const auto lines = status.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string common =
      R"("domain":"local_output","stage":"write","reason":"buffer_error","recoverable":true,)"
      R"("raw_code":"CAPTURE_STATUS","backend":"wasapi","operation":"FrameQueue.Push",)";
  const std::string head =
      R"({"code":"CAPTURE_STATUS","message":"Output too slow; oldest audio frames dropped.",)";
  EXPECT_EQ(lines[0], head + R"("stream":"system",)" + common +
                          R"("dropped_ms":20})"
                          "\n");
  EXPECT_EQ(lines[1], head + R"("stream":"system",)" + common +
                          R"("dropped_ms":60})"
                          "\n");
  EXPECT_EQ(lines[2], head + R"("stream":"mic",)" + common +
                          R"("dropped_ms":40})"
                          "\n");
  EXPECT_EQ(queue.dropped(), 6u);
}

TEST(FrameQueue, KeepsOrderAcrossGrowthAndWrapAround) {
  FrameQueue<AudioFrame> queue;
  uint64_t pushed = 0, popped = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round * 7 + 3; ++i) {
      AudioFrame frame;
      frame.timestamp_ns = ++pushed;
      ASSERT_EQ(queue.Push(frame), PushOutcome::kStored);
    }
    for (int i = 0; i < round * 5 + 1; ++i) ASSERT_EQ(queue.Pop()->timestamp_ns, ++popped);
  }
  queue.Close();
  while (auto frame = queue.Pop()) ASSERT_EQ(frame->timestamp_ns, ++popped);
  EXPECT_EQ(popped, pushed);
}

TEST(FrameQueue, CapDropsTheOldestAndCountsIt) {
  FrameQueue<AudioFrame> queue(3);
  for (uint64_t ts = 1; ts <= 5; ++ts) {
    AudioFrame frame;
    frame.timestamp_ns = ts;
    EXPECT_EQ(queue.Push(frame),
              ts <= 3 ? PushOutcome::kStored : PushOutcome::kStoredDroppedOldest);
  }
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.size(), 3u);
  for (uint64_t ts = 3; ts <= 5; ++ts) EXPECT_EQ(queue.Pop()->timestamp_ns, ts);
}

// A frame pushed while nothing is queued is offered to the shortcut first, and queued only
// if it declines; behind a queued frame, or once the queue is closed, it is never offered:
// a stream's frames keep their order.
TEST(FrameQueue, ShortcutIsOfferedOnlyWhatWouldBeNextOut) {
  struct Shortcut final : FrameShortcut<AudioFrame> {
    bool TakeNow(const AudioFrame& frame) override {
      offered.push_back(frame.timestamp_ns);
      return take;
    }
    std::vector<uint64_t> offered;
    bool take = true;
  };
  g_running = true;
  FrameQueue<AudioFrame> queue;
  auto shortcut = std::make_shared<Shortcut>();
  queue.SetShortcut(shortcut);
  const auto push = [&](uint64_t ts) {
    AudioFrame frame;
    frame.timestamp_ns = ts;
    return queue.Push(frame);
  };
  EXPECT_EQ(push(1), PushOutcome::kStored);  // taken
  shortcut->take = false;
  EXPECT_EQ(push(2), PushOutcome::kStored);  // declined: queued
  EXPECT_EQ(push(3), PushOutcome::kStored);  // behind 2: not offered
  shortcut->take = true;
  EXPECT_EQ(queue.Pop()->timestamp_ns, 2u);
  EXPECT_EQ(push(4), PushOutcome::kStored);  // behind 3
  EXPECT_EQ(queue.Pop()->timestamp_ns, 3u);
  EXPECT_EQ(queue.Pop()->timestamp_ns, 4u);
  EXPECT_EQ(push(5), PushOutcome::kStored);  // nothing queued: taken
  queue.SetShortcut(nullptr);
  EXPECT_EQ(push(6), PushOutcome::kStored);
  queue.SetShortcut(shortcut);
  EXPECT_EQ(queue.Pop()->timestamp_ns, 6u);
  queue.Close();
  EXPECT_EQ(push(7), PushOutcome::kClosed);
  EXPECT_EQ(shortcut->offered, (std::vector<uint64_t>{1, 2, 5}));
  EXPECT_EQ(queue.size(), 0u);
  g_running = true;
}

// Wake ends a wait without a frame, once; a wake with nobody waiting ends the next wait.
TEST(FrameQueue, WakeEndsAWaitForAFrameOnce) {
  FrameQueue<AudioFrame> queue;
  queue.Wake();
  queue.WaitForFrame();  // returns at once
  std::thread waker([&queue] { queue.Wake(); });
  queue.WaitForFrame();
  waker.join();
  EXPECT_EQ(queue.size(), 0u);
}

TEST(FirstErrorSlot, KeepsOnlyTheFirstFailure) {
  FirstErrorSlot slot;
  EXPECT_FALSE(slot.Get().has_value());
  DiagnosticError first;
  first.code = DiagnosticCode::kDeviceNotAvailable;
  DiagnosticError second;
  second.code = DiagnosticCode::kResampleFailed;
  std::thread a([&] { slot.RecordIfEmpty(first); });
  a.join();
  std::thread b([&] { slot.RecordIfEmpty(second); });
  b.join();
  EXPECT_EQ(slot.Get()->code, DiagnosticCode::kDeviceNotAvailable);
}

}  // namespace
}  // namespace loopcap
