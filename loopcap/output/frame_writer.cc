#include "output/frame_writer.h"

namespace loopcap {
namespace {

bool Outcome(WriterThread& writer, WriterThread::Result result,
             std::optional<DiagnosticError>& write_error) {
  if (result == WriterThread::Result::kAccepted) return true;
  // The writer thread has printed its failure already.
  if (result == WriterThread::Result::kFailed && !write_error) write_error = writer.failure();
  return false;
}

}  // namespace

bool WriteAudioFrame(OutputSink& sink, const AudioFrame& frame,
                     std::optional<DiagnosticError>& write_error) {
  if (sink.handle != kInvalidOutputHandle) {
    AudioRecord record;
    // The number is used up even when the write fails, so a reader sees the gap.
    EncodeFrameRecord(frame, *sink.clock, sink.sequence++, record);
    if (!sink.writer) {
      sink.writer =
          std::make_unique<WriterThread>(*sink.port, sink.handle, *sink.clock, sink.no_wait);
    }
    const WriterThread::Result result = sink.writer->Write(record, frame.source);
    if (result == WriterThread::Result::kAbandoned) {
      ++sink.refused[StreamIndex(frame.source)];
    }
    return Outcome(*sink.writer, result, write_error);
  }
  write_error = ReportOutputFailure(frame.source);
  return false;
}

bool DrainOutput(OutputSink& sink, std::optional<DiagnosticError>& write_error) {
  if (!sink.writer) return true;
  return Outcome(*sink.writer, sink.writer->Drain(), write_error);
}

bool OutputAbandoned(const OutputSink& sink) { return sink.writer && sink.writer->abandoned(); }

PerStream<uint64_t> UnwrittenRecords(const OutputSink& sink) {
  PerStream<uint64_t> records = sink.refused;
  if (sink.writer) {
    const PerStream<uint64_t> stalled = sink.writer->Unwritten();
    for (size_t i = 0; i < records.size(); ++i) records[i] += stalled[i];
  }
  return records;
}

}  // namespace loopcap
