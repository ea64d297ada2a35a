#include "output/frame_writer.h"

#include "app/running.h"
#include "diag/classify.h"

namespace loopcap {

bool WriteAudioFrame(OutputSink& sink, const AudioFrame& frame,
                     std::optional<DiagnosticError>& write_error) {
  if (sink.handle != kInvalidOutputHandle) {
    const uint64_t timestamp =
        frame.timestamp_ns != 0 ? frame.timestamp_ns : MonotonicNowNs(*sink.clock);
    AudioRecord record;
    // The number is used up even when the write fails, so a reader sees the gap.
    EncodeAudioRecord(frame, timestamp, sink.sequence++, record);
    if (!sink.writer)
      sink.writer = std::make_unique<WriterThread>(*sink.port, sink.handle, *sink.clock);
    switch (sink.writer->Write(record)) {
      case WriterThread::Result::kWritten:
        return true;
      case WriterThread::Result::kAbandoned:
        return false;
      case WriterThread::Result::kFailed:
        break;
    }
  }
  const DiagnosticError error = MakeDiagnosticError(
      DiagnosticCode::kOutputWriteFailed, {frame.source, true}, ErrorStage::kWrite, nullptr);
  write_error = error;
  EmitFailure(error);
  g_running.exchange(false);
  return false;
}

bool OutputAbandoned(const OutputSink& sink) { return sink.writer && sink.writer->abandoned(); }

}  // namespace loopcap
