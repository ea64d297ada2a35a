// When the audio a PulseAudio record stream hands out was captured, from the server's timing
// snapshots: at a snapshot's time the server had written the stream up to its write index,
// and the source held its latency's worth more, so the frame at index x was captured the
// latency plus (write index - x) frames before it.
//
// That holds while the server's queue runs on without a break. When the reader stops for
// longer than the server holds a record stream's audio (4 MiB), the server drops the newest
// audio while its queue is full and says nothing of it: its write index simply stops. The
// first snapshot after shows the write index short of the time passed by the size of the
// loss, with a long backlog still to be read; the backlog was captured before the loss, so
// it stays on the line of the snapshots before it, up to that snapshot's write index, where
// the loss is placed. (It lies a little earlier, where the queue filled; what the server
// wrote after it before that snapshot is placed before the loss, early by its size.) A write
// index short of time without a backlog is a source that produced nothing for a while
// (suspended, stalled): the audio after it is on the new line at once.
//
// A snapshot is only ever late, never early: the server writes the audio, then answers with
// the time of its answer (pipewire-pulse: by 0-19 ms, and with a latency of 0), so the frame
// at its write index was captured at that time or before. Each frame is therefore placed on
// the earliest of the lines of the last 250 ms of snapshots, which lie within 0.1 ms of one
// another where the late ones are up to 19 ms apart. (A line that stays later for longer is
// the server's clock or graph moving on: after 250 ms it is the earliest.)
//
// A monitor's snapshot can be early, though: where its sink was due to render as the server
// answered, the sink's latency reads (nearly) 0 while the write index may already hold the
// block rendered next, so that frame seems played a block before it is. On a private
// PulseAudio one snapshot in fifty had a sink latency under 50 us, and a fifth of those lay
// 1-3.3 ms early (against 1 in 3,400 of the others, by 1 ms), and as the earliest line it
// held the stamps early for 250 ms. So once a stream's sink has shown a latency, a snapshot
// whose sink latency is below kSinkDueNs is not taken in, and those taken before are let go.
// (A sink that never shows one, as pipewire-pulse's, or a source that is no monitor, has all
// its snapshots taken.)
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace loopcap {

struct RecordSnapshot {
  uint64_t id;           // tells snapshots apart (the server's own time of it)
  int64_t time_ns;       // when the server took it, on the monotonic clock
  int64_t latency_ns;    // the source's latency then; a monitor's less its sink's, often below 0
  int64_t write_frames;  // the server's write index then
  int64_t sink_latency_ns = 0;  // a monitor's sink's latency then (0 for other sources)
};

class RecordTimeline {
 public:
  // A write index this far short of the time passed is audio the server dropped...
  static constexpr int64_t kDropNs = 100'000'000;
  // ...when at least this much audio waits to be read.
  static constexpr int64_t kBacklogNs = 500'000'000;
  // How far back the earliest line is looked for.
  static constexpr int64_t kEarliestOfNs = 250'000'000;
  // A monitor's sink latency below this is a sink that was due to render.
  static constexpr int64_t kSinkDueNs = 100'000;

  explicit RecordTimeline(uint32_t rate) : rate_(rate) {}

  // Whether the snapshot of this id is the latest given.
  bool Knows(uint64_t id) const { return last_id_ == id; }
  // The server's latest snapshot, while the reader is at `read_frames`; the same snapshot
  // again changes nothing. Whether it was taken in (a monitor's due sink's is not).
  bool Add(const RecordSnapshot& snapshot, int64_t read_frames);
  // When the frame at `read_frames` was captured, on the monotonic clock; nothing before the
  // first snapshot.
  std::optional<int64_t> CaptureNs(int64_t read_frames) const;

 private:
  struct Line {
    uint64_t id;
    int64_t snapshot_ns;
    int64_t write_frames;
    int64_t written_ns;  // when the frame at write_frames was captured
  };
  struct Held {
    Line line;
    int64_t until_frames;  // the line holds for frames before this index
  };
  int64_t FramesIn(int64_t ns) const;
  int64_t NsOf(int64_t frames) const;
  // When the line puts frame 0: the lines of one clock differ only in this.
  int64_t Origin(const Line& line) const;
  const Line& Earliest() const;

  uint32_t rate_;
  std::optional<uint64_t> last_id_;
  bool sink_shown_latency_ = false;
  std::deque<Line> recent_;       // the snapshots' lines of the last kEarliestOfNs, newest last
  std::optional<Line> earliest_;  // of recent_, where frames are placed
  std::deque<Held> held_;
};

}  // namespace loopcap
