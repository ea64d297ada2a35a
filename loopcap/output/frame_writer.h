// Writes AUD0 records to the output. A failed write ends output for good: it is reported
// once and clears the running flag, which stops the whole program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "diag/diagnostic.h"
#include "output/audio_frame.h"
#include "output/writer_thread.h"
#include "ports/clock_port.h"
#include "ports/output_port.h"

namespace loopcap {

// The output handle, whether the program must close it, and the record counter that both
// streams share. The ports are the ones the writer uses for the handle and the clock; the
// thread that makes the write calls starts with the first record handed over, or is started
// by a session whose writer takes its frames itself (and numbers them from `sequence` on).
struct OutputSink {
  OutputHandle handle = kInvalidOutputHandle;
  bool owned = false;
  uint32_t sequence = 0;
  OutputPort* port = nullptr;
  PerformanceCounterPort* clock = nullptr;
  std::unique_ptr<WriterThread> writer;
  // Records of each stream refused because the output was left behind.
  PerStream<uint64_t> refused{};
  // The handle's write that never waits, where the platform has one.
  NoWaitOutputPort* no_wait = nullptr;
};

// True when the record was handed to the writer thread (or written). On false, either
// write_error holds the failure of this or an earlier record, its line has been printed and
// g_running is false, or the run is stopping and a stalled write was left behind
// (OutputAbandoned), which is no failure of the output.
bool WriteAudioFrame(OutputSink& sink, const AudioFrame& frame,
                     std::optional<DiagnosticError>& write_error);

// Waits until every record handed over is written (bounded once the run stops): true then.
// On false, as WriteAudioFrame.
bool DrainOutput(OutputSink& sink, std::optional<DiagnosticError>& write_error);

// Whether a write is still in a write call the run stopped waiting for.
bool OutputAbandoned(const OutputSink& sink);

// Records of each stream that the output will never write because it was left behind at the
// stop: handed over and stalled, or refused after that.
PerStream<uint64_t> UnwrittenRecords(const OutputSink& sink);

}  // namespace loopcap
