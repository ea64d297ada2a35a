// The thread that makes the output's write calls. A reader that stops reading while keeping
// its end open holds a write call for as long as it likes; on a thread of their own such
// writes cannot hold the stop of the run: once the run is stopping, the session waits for
// a write in progress at most kStalledWriteWaitMs and then leaves it behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "output/audio_frame.h"
#include "platform/clock_port.h"
#include "platform/output_port.h"

namespace loopcap {

inline constexpr uint64_t kStalledWriteWaitMs = 500;

class WriterThread {
 public:
  enum class Result { kWritten, kFailed, kAbandoned };

  WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock);
  // Joins the thread, or lets it go when a write was abandoned: the stalled call still
  // owns the state it shares with the thread, and the process ends around it.
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Writes the whole record and waits for the outcome: as long as it takes while the run
  // goes on, at most kStalledWriteWaitMs (on the clock) once g_running is cleared. After
  // an abandoned write every later one is abandoned at once, writing nothing.
  Result Write(const AudioRecord& record);

  // Whether a write was left behind: its handle must not be closed under it.
  bool abandoned() const;

 private:
  struct Shared;
  static void Loop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  PerformanceCounterPort& clock_;
  std::thread thread_;
};

}  // namespace loopcap
