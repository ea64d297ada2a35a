// Writes AUD0 records to the output. A failed write ends output for good: it is reported
// once and clears the running flag, which stops the whole program.
#pragma once

#include <cstdint>
#include <optional>

#include "diag/diagnostic.h"
#include "output/audio_frame.h"
#include "platform/clock_port.h"
#include "platform/output_port.h"

namespace loopcap {

// The output handle, whether the program must close it, and the record counter that both
// streams share. The ports are the ones the writer uses for the handle and the clock.
struct OutputSink {
  OutputHandle handle = kInvalidOutputHandle;
  bool owned = false;
  uint32_t sequence = 0;
  OutputPort* port = nullptr;
  PerformanceCounterPort* clock = nullptr;
};

// True when all 672 bytes were written. On false, write_error holds the failure, its line
// has been printed and g_running is false.
bool WriteAudioFrame(OutputSink& sink, const AudioFrame& frame,
                     std::optional<DiagnosticError>& write_error);

}  // namespace loopcap
