// What the host reads when its reading fell so far behind that the queue dropped frames:
// one line per stream that lost audio, with how many milliseconds of it, at most every
// 10 s, and once more before the run's last line for whatever was dropped since.
#pragma once

#include <cstdint>

#include "capture/frame_queue.h"
#include "capture/frames.h"
#include "diag/classify.h"
#include "diag/diagnostic.h"

namespace loopcap {

inline constexpr uint64_t kQueueOverflowReportSpacingNs = 10'000'000'000;

// Milliseconds of audio per stream lost outside the queue.
using LostMs = PerStream<uint64_t>;

// The final report (final_report) also carries `lost_ms`: what the output left unwritten.
template <typename Frame>
void ReportDroppedFrames(FrameQueue<Frame>& queue, uint64_t now_ns, bool final_report,
                         const LostMs& lost_ms = {}) {
  const auto drops = queue.TakeDropsToReport(now_ns, kQueueOverflowReportSpacingNs, final_report);
  if (!drops && lost_ms == LostMs{}) return;
  for (const CaptureSource source : {CaptureSource::kSystem, CaptureSource::kMic}) {
    const size_t index = StreamIndex(source);
    const uint64_t frames = drops ? (*drops)[index] : 0;
    const uint64_t ms = frames * FrameForm<Frame>::kDurationNs / 1'000'000 + lost_ms[index];
    if (ms == 0) continue;
    DiagnosticError record = MakeDiagnosticError(DiagnosticCode::kNone, {source, true},
                                                 ErrorStage::kWrite, "FrameQueue.Push");
    record.domain = ErrorDomain::kLocalOutput;
    record.reason = ErrorReason::kBufferError;
    record.recoverable = true;
    StatusDetail detail;
    detail.dropped_ms = static_cast<int64_t>(ms);
    EmitDiagnostic("CAPTURE_STATUS", "Output too slow; oldest audio frames dropped.", record,
                   "CAPTURE_STATUS", StatusKind::kNone, detail);
  }
}

}  // namespace loopcap
