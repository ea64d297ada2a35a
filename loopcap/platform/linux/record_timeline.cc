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

void RecordTimeline::Add(const RecordSnapshot& snapshot, int64_t read_frames) {
  if (Knows(snapshot.id)) return;
  while (!held_.empty() && held_.front().until_frames <= read_frames) held_.pop_front();
  const Line line{snapshot.id, snapshot.time_ns, snapshot.write_frames,
                  snapshot.time_ns - snapshot.latency_ns};
  if (current_ && snapshot.time_ns > current_->snapshot_ns) {
    const int64_t expected = FramesIn(line.written_ns - current_->written_ns);
    const int64_t written = line.write_frames - current_->write_frames;
    const int64_t backlog = line.write_frames - read_frames;
    if (expected - written >= FramesIn(kDropNs) && backlog >= FramesIn(kBacklogNs)) {
      held_.push_back({Earliest(), line.write_frames});
    }
  }
  // Audio lost or a source that produced nothing for a while: the new line holds at once.
  if (!recent_.empty() && Origin(line) - Origin(Earliest()) >= kDropNs) recent_.clear();
  recent_.push_back(line);
  while (recent_.front().snapshot_ns < line.snapshot_ns - kEarliestOfNs) recent_.pop_front();
  current_ = line;
}

std::optional<int64_t> RecordTimeline::CaptureNs(int64_t read_frames) const {
  const Line* line = recent_.empty() ? nullptr : &Earliest();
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
