#include "platform/linux/record_timeline.h"

namespace loopcap {

int64_t RecordTimeline::FramesIn(int64_t ns) const {
  return ns * static_cast<int64_t>(rate_) / 1'000'000'000;
}

int64_t RecordTimeline::NsOf(int64_t frames) const {
  return frames * 1'000'000'000 / static_cast<int64_t>(rate_);
}

int64_t RecordTimeline::Origin(const Line& line) const {
  return line.written_ns - NsOf(line.write_frames);
}

const RecordTimeline::Line& RecordTimeline::Earliest() const {
  const Line* earliest = &recent_.front();
  for (const Line& line : recent_) {
    if (Origin(line) < Origin(*earliest)) earliest = &line;
  }
  return *earliest;
}

bool RecordTimeline::Add(const RecordSnapshot& snapshot, int64_t read_frames) {
  if (Knows(snapshot.id)) return false;
  last_id_ = snapshot.id;
  const bool sink_due = snapshot.sink_latency_ns < kSinkDueNs;
  if (sink_due && sink_shown_latency_) return false;
  if (!sink_due && !sink_shown_latency_) {
    // Every line before the first that shows the sink's latency came from a due sink.
    sink_shown_latency_ = true;
    recent_.clear();
    earliest_.reset();
  }
  while (!held_.empty() && held_.front().until_frames <= read_frames) held_.pop_front();
  const Line line{snapshot.id, snapshot.time_ns, snapshot.write_frames,
                  snapshot.time_ns - snapshot.latency_ns};
  if (!recent_.empty() && snapshot.time_ns > recent_.back().snapshot_ns) {
    const Line& newest = recent_.back();
    const int64_t expected = FramesIn(line.written_ns - newest.written_ns);
    const int64_t written = line.write_frames - newest.write_frames;
    const int64_t backlog = line.write_frames - read_frames;
    if (expected - written >= FramesIn(kDropNs) && backlog >= FramesIn(kBacklogNs)) {
      held_.push_back({*earliest_, line.write_frames});
    }
  }
  // Audio lost or a source that produced nothing for a while: the new line holds at once.
  if (earliest_ && Origin(line) - Origin(*earliest_) >= kDropNs) recent_.clear();
  recent_.push_back(line);
  while (recent_.front().snapshot_ns < line.snapshot_ns - kEarliestOfNs) recent_.pop_front();
  earliest_ = Earliest();
  return true;
}

std::optional<int64_t> RecordTimeline::CaptureNs(int64_t read_frames) const {
  const Line* line = earliest_ ? &*earliest_ : nullptr;
  for (const Held& held : held_) {
    if (read_frames < held.until_frames) {
      line = &held.line;
      break;
    }
  }
  if (line == nullptr) return std::nullopt;
  return line->written_ns - NsOf(line->write_frames - read_frames);
}

}  // namespace loopcap
