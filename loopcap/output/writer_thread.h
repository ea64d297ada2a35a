// The thread that makes the output's write calls. A reader that stops reading while keeping
// its end open holds a write call for as long as it likes; on a thread of their own such
// writes cannot hold the stop of the run: once the run is stopping, the session waits for
// the output at most kStalledWriteWaitMs and then leaves the write behind.
//
// Records are handed over without waiting for their write, a few at most, so the session
// pays one hand-off per record and notices a failure at its next record or at Drain.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "diag/diagnostic.h"
#include "output/audio_frame.h"
#include "ports/clock_port.h"
#include "ports/output_port.h"

namespace loopcap {

inline constexpr uint64_t kStalledWriteWaitMs = 500;
// Records handed over and not yet written before the session waits: 80 ms of one stream.
inline constexpr size_t kWriteAhead = 4;

// The output's end for a record of `source`: the failure line printed and the run stopped;
// returns the record of it.
DiagnosticError ReportOutputFailure(CaptureSource source);

class WriterThread {
 public:
  enum class Result { kAccepted, kFailed, kAbandoned };

  WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock);
  // Joins the thread, or lets it go when a write was abandoned: the stalled call still
  // owns the state it shares with the thread, and the process ends around it.
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Hands the record of `source` over; waits only while kWriteAhead records are not yet
  // written: as long as that takes while the run goes on, at most kStalledWriteWaitMs (on
  // the clock, from when the stop was first seen) once g_running is cleared.
  // kFailed: a write failed; the thread has printed it and cleared g_running, and nothing
  // more is written. kAbandoned: the stop's wait ran out; nothing more is written.
  Result Write(const AudioRecord& record, CaptureSource source);

  // Waits, bounded as Write, until every record handed over is written. kAccepted then.
  Result Drain();

  // The failure the thread printed, once Write or Drain said kFailed.
  std::optional<DiagnosticError> failure() const;

  // Whether a write was left behind: its handle must not be closed under it.
  bool abandoned() const;

  // Records of each stream handed over and not written, once a write was left behind: the
  // stalled one and those behind it.
  PerStream<uint64_t> Unwritten() const;

 private:
  struct Shared;
  static void Loop(std::shared_ptr<Shared> shared);
  // Waits, holding lock on the shared state, until `done` holds; bounded once the run stops.
  template <typename Done>
  Result WaitFor(std::unique_lock<std::mutex>& lock, Done done);

  std::shared_ptr<Shared> shared_;
  PerformanceCounterPort& clock_;
  uint64_t stop_seen_ns_ = 0;
  std::thread thread_;
};

}  // namespace loopcap
