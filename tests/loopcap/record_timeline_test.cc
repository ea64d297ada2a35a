// The capture times of a PulseAudio record stream's frames from the server's snapshots: on a
// stream that runs on, on a monitor whose sink is due as the server answers, after a source
// that produced nothing for a while, and after the reader stopped for longer than the server
// holds (the server drops the newest audio and says nothing): the backlog keeps the times it
// was captured at, and the loss lies after it.
#include "platform/linux/record_timeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace loopcap {
namespace {

constexpr uint32_t kRate = 48000;
constexpr int64_t kMs = 1'000'000;

int64_t Frames(int64_t ns) { return ns * kRate / 1'000'000'000; }

// A server whose source writes a frame every 1/48000 s from time 0, with a 10 ms latency
// (jittered by up to `jitter_ns`), except while it holds `lost` frames back or drops them.
// Three answers in ten may come up to `late_ns` after the snapshot was taken, with the time
// they were sent (as pipewire-pulse's do).
struct Server {
  int64_t dropped_from = -1;  // the write index where frames stopped being kept
  int64_t dropped = 0;        // how many were dropped there
  int64_t jitter_ns = 0;
  int64_t late_ns = 0;
  // A monitor: its sink renders blocks this long, one to two blocks before they are played
  // (captured); the latency is then the negative of how far ahead it has rendered.
  int64_t render_block_ns = 0;
  // The monitor's snapshots at multiples of this come as its sink is due to render: the
  // sink's latency reads 0, and the write index already holds the block rendered next.
  int64_t sink_due_every_ns = 0;
  std::mt19937 rng{3};

  // The snapshot at `now_ns` and the true capture time of a frame index.
  RecordSnapshot At(int64_t now_ns) {
    int64_t latency = 10 * kMs + (jitter_ns ? static_cast<int64_t>(rng() % jitter_ns) : 0);
    int64_t sink_latency = 0;
    if (render_block_ns) {
      sink_latency = (now_ns / render_block_ns + 2) * render_block_ns - now_ns;
      latency = -sink_latency;
    }
    const int64_t late = late_ns && rng() % 10 < 3 ? static_cast<int64_t>(rng() % late_ns) : 0;
    if (sink_due_every_ns && now_ns % sink_due_every_ns == 0) {
      return {static_cast<uint64_t>(now_ns), now_ns + late, 0,
              Frames(now_ns + render_block_ns) - dropped, 0};
    }
    return {static_cast<uint64_t>(now_ns), now_ns + late, latency,
            Frames(now_ns - latency) - dropped, sink_latency};
  }
  int64_t TrueNs(int64_t index) const {
    const int64_t produced = dropped_from >= 0 && index >= dropped_from ? index + dropped : index;
    return produced * 1'000'000'000 / kRate;
  }
};

// The reader keeps up for the first second, taking what was written 30 ms before; returns
// where it is.
int64_t KeepUpForASecond(Server& server, RecordTimeline& timeline) {
  int64_t read = 0;
  for (int64_t now = 100 * kMs; now < 1000 * kMs; now += 10 * kMs) {
    read = Frames(now - 30 * kMs);
    timeline.Add(server.At(now), read);
  }
  return read;
}

TEST(RecordTimeline, EveryFrameAtItsCaptureTime) {
  struct Case {
    const char* name;
    int64_t jitter_ns;
    int64_t late_ns;
    int64_t render_block_ns;
    int64_t sink_due_every_ns = 0;
  };
  for (const Case c :
       {Case{"steady", 0, 0, 0}, Case{"latency jittering by 4 ms", 4 * kMs, 0, 0},
        Case{"answers up to 19 ms late", 0, 19 * kMs, 0},
        Case{"a monitor, its sink rendering 10 ms blocks ahead", 0, 0, 10 * kMs},
        Case{"a monitor, answers up to 19 ms late", 0, 19 * kMs, 10 * kMs},
        Case{"a monitor, its sink due at one snapshot in ten", 0, 0, 10 * kMs, 300 * kMs}}) {
    SCOPED_TRACE(c.name);
    Server server;
    server.jitter_ns = c.jitter_ns;
    server.late_ns = c.late_ns;
    server.render_block_ns = c.render_block_ns;
    server.sink_due_every_ns = c.sink_due_every_ns;
    RecordTimeline timeline(kRate);
    EXPECT_FALSE(timeline.CaptureNs(0).has_value());
    // The reader keeps up: every 10 ms it reads what was written 30 ms before.
    for (int64_t now = 100 * kMs; now < 10'000 * kMs; now += 10 * kMs) {
      const int64_t read = Frames(now - 30 * kMs);
      timeline.Add(server.At(now - now % (30 * kMs)), read);
      const std::optional<int64_t> captured = timeline.CaptureNs(read);
      ASSERT_TRUE(captured.has_value());
      EXPECT_LE(std::llabs(*captured - server.TrueNs(read)), c.jitter_ns + kMs) << now;
    }
  }
}

// The first snapshot comes as the sink is due; the next ones show its latency, and the
// first one's early line is let go. A sink that never shows a latency (pipewire-pulse's)
// keeps every snapshot, the due ones' lines included.
TEST(RecordTimeline, ADueSinksFirstSnapshotIsLetGoOnceItShowsALatency) {
  for (const bool shows_latency : {true, false}) {
    SCOPED_TRACE(shows_latency ? "a sink that shows its latency" : "one that never does");
    Server server;
    server.render_block_ns = 10 * kMs;
    server.sink_due_every_ns = shows_latency ? 10'000 * kMs : 30 * kMs;
    RecordTimeline timeline(kRate);
    EXPECT_TRUE(timeline.Add(server.At(0), 0));
    for (int64_t now = 30 * kMs; now < 300 * kMs; now += 30 * kMs) {
      const int64_t read = Frames(now - 30 * kMs);
      EXPECT_TRUE(timeline.Add(server.At(now), read));
      EXPECT_FALSE(timeline.Add(server.At(now), read)) << "the same snapshot again";
      const std::optional<int64_t> captured = timeline.CaptureNs(read);
      ASSERT_TRUE(captured.has_value());
      // Where every snapshot is due, each line is a block early: nothing tells it apart.
      EXPECT_NEAR(*captured, server.TrueNs(read) - (shows_latency ? 0 : 10 * kMs), kMs) << now;
    }
  }
}

// The reader stops at 1 s for 14 s; the server keeps 11 s and drops the newest 3 s. After
// the resume the reader takes the backlog at 10 times real time.
TEST(RecordTimeline, BacklogKeepsItsTimesWhenTheServerDroppedTheNewestAudio) {
  Server server;
  RecordTimeline timeline(kRate);
  int64_t read = KeepUpForASecond(server, timeline);
  const int64_t stopped_at = read;
  const int64_t held = Frames(11'000 * kMs);
  // Written until the queue was full; from then on the newest audio is dropped, until the
  // reader has made room again (just after the resume at 15 s).
  server.dropped_from = stopped_at + held;
  server.dropped = Frames(15'000 * kMs - 10 * kMs) - server.dropped_from;
  int64_t now = 15'000 * kMs;
  size_t backlog_checked = 0, live_checked = 0;
  while (read < Frames(now - 30 * kMs)) {
    timeline.Add(server.At(now), read);
    const std::optional<int64_t> captured = timeline.CaptureNs(read);
    ASSERT_TRUE(captured.has_value());
    if (read < server.dropped_from) {
      EXPECT_LE(std::llabs(*captured - server.TrueNs(read)), kMs) << "backlog at " << read;
      ++backlog_checked;
    } else if (read >= server.At(15'000 * kMs).write_frames) {
      EXPECT_LE(std::llabs(*captured - server.TrueNs(read)), kMs) << "live at " << read;
      ++live_checked;
    }
    read += Frames(100 * kMs);  // 100 ms read every 10 ms
    now += 10 * kMs;
  }
  EXPECT_GT(backlog_checked, 100u);
  EXPECT_GT(live_checked, 0u);
}

// A source that produced nothing for 2 s while the reader kept up (suspended, stalled): the
// audio after it is on the new line at once.
TEST(RecordTimeline, AfterASilentSourceTheNewLineHoldsAtOnce) {
  Server server;
  RecordTimeline timeline(kRate);
  int64_t read = KeepUpForASecond(server, timeline);
  server.dropped_from = Frames(990 * kMs - 10 * kMs);
  server.dropped = Frames(2000 * kMs);
  // The reader took everything written before the silence while it lasted.
  for (int64_t now = 3010 * kMs; now < 4000 * kMs; now += 10 * kMs) {
    read = Frames(now - 30 * kMs) - server.dropped;
    timeline.Add(server.At(now), read);
    const std::optional<int64_t> captured = timeline.CaptureNs(read);
    ASSERT_TRUE(captured.has_value());
    EXPECT_LE(std::llabs(*captured - server.TrueNs(read)), kMs) << now;
  }
}

}  // namespace
}  // namespace loopcap
