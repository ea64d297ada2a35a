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

template <typename Frame>
void ReportDroppedFrames(FrameQueue<Frame>& queue, uint64_t now_ns, bool final_report) {
  const auto drops = queue.TakeDropsToReport(now_ns, kQueueOverflowReportSpacingNs, final_report);
  if (!drops) return;
  for (const CaptureSource source : {CaptureSource::kSystem, CaptureSource::kMic}) {
    const uint64_t frames = (*drops)[source == CaptureSource::kSystem ? 0 : 1];
    if (frames == 0) continue;
    DiagnosticError record = MakeDiagnosticError(DiagnosticCode::kNone, {source, true},
                                                 ErrorStage::kWrite, "FrameQueue.Push");
    record.domain = ErrorDomain::kLocalOutput;
    record.reason = ErrorReason::kBufferError;
    record.recoverable = true;
    StatusDetail detail;
    detail.dropped_ms = static_cast<int64_t>(frames * FrameForm<Frame>::kDurationNs / 1'000'000);
    EmitDiagnostic("CAPTURE_STATUS", "Output too slow; oldest audio frames dropped.", record,
                   "CAPTURE_STATUS", StatusKind::kNone, detail);
  }
}

}  // namespace loopcap
