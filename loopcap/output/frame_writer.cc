#include "output/frame_writer.h"

#include "app/running.h"
#include "diag/classify.h"

namespace loopcap {
namespace {

bool WriteAll(OutputSink& sink, const uint8_t* data, uint32_t size) {
  while (size > 0) {
    uint32_t written = 0;
    if (sink.port->WriteFile(sink.handle, data, size, &written) != 0) return false;
    // A write that moves nothing would loop for ever; a claim of more than asked is a lie.
    if (written == 0 || written > size) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

bool WriteAudioFrame(OutputSink& sink, const AudioFrame& frame,
                     std::optional<DiagnosticError>& write_error) {
  if (sink.handle != kInvalidOutputHandle) {
    const uint64_t timestamp =
        frame.timestamp_ns != 0 ? frame.timestamp_ns : MonotonicNowNs(*sink.clock);
    AudioRecord record;
    // The number is used up even when the write fails, so a reader sees the gap.
    EncodeAudioRecord(frame, timestamp, sink.sequence++, record);
    if (WriteAll(sink, record.data(), static_cast<uint32_t>(record.size()))) return true;
  }
  const DiagnosticError error = MakeDiagnosticError(
      DiagnosticCode::kOutputWriteFailed, {frame.source, true}, ErrorStage::kWrite, nullptr);
  write_error = error;
  EmitFailure(error);
  g_running.exchange(false);
  return false;
}

}  // namespace loopcap
