// The thread that makes the output's write calls. A reader that stops reading while keeping
// its end open holds a write call for as long as it likes; on a thread of their own such
// writes cannot hold the stop of the run: once the run is stopping, the session waits for
// the output at most kStalledWriteWaitMs and then leaves the write behind.
//
// Records are handed over without waiting for their write, a few at most, so the session
// pays one hand-off per record and notices a failure at its next record or at Drain. Where
// the session would only pass frames on (the plain session), the thread takes them from a
// FrameFeed itself and numbers them: one hand-off per record in all, not two.
//
// Where the output has a write that never waits (NoWaitOutputPort) and the thread has nothing
// to write, a record goes out at once from the thread that has it: the writer thread is
// woken only for what the reader was not ready to take. Such a write cannot stall, so the
// stop's rules are those of the thread alone.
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

// The frame's record, numbered `sequence`; a frame without a stamp is stamped now.
void EncodeFrameRecord(const AudioFrame& frame, PerformanceCounterPort& clock, uint32_t sequence,
                       AudioRecord& record);

// Where a writer thread that takes its own frames finds them.
class FrameFeed {
 public:
  virtual ~FrameFeed() = default;
  // Whether nothing more will come: closed and then empty, the feed is done.
  virtual bool Closed() = 0;
  // The oldest frame, without waiting.
  virtual std::optional<AudioFrame> Take() = 0;
  // Waits until a frame is there, the feed is closed or Wake is called.
  virtual void Wait() = 0;
  // Ends a Wait as if a frame had come.
  virtual void Wake() = 0;
  // Ends the feed: once what is there is taken, a writer waiting on it is done.
  virtual void Close() = 0;
};

class WriterThread {
 public:
  enum class Result { kAccepted, kFailed, kAbandoned };
  // WriteNow: kWritten (what the output did not take at once the thread writes next), kNotNow
  // (nothing was written: the frame takes the usual way; an error other than "would wait"
  // also ends the writes at once), kFailed (as Write's: the output claimed more than it was
  // given).
  enum class NowResult { kWritten, kNotNow, kFailed };

  // Writes the records handed to Write; with no_wait, those it can at once from Write's
  // caller.
  WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock,
               NoWaitOutputPort* no_wait = nullptr);
  // Takes every frame from feed until it is done, and writes each as a record numbered from
  // first_sequence on, stamped when it is taken if it carries no stamp. Write is not used;
  // Drain waits until the feed is done. A feed the thread is left behind on is never
  // touched again: the frames still in it are the session's to count.
  WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock,
               std::shared_ptr<FrameFeed> feed, uint32_t first_sequence,
               NoWaitOutputPort* no_wait = nullptr);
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

  // With a feed: writes frame as the feed's next record from the calling thread, if the
  // thread has nothing to write and the output takes it without waiting. The caller has
  // made sure that no frame it gave the feed before is still there.
  NowResult WriteNow(const AudioFrame& frame);

  // Waits, bounded as Write, until every record handed over is written (with a feed: until
  // the feed is done and its last record written). kAccepted then.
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
  static bool NextRecord(Shared& shared, std::unique_lock<std::mutex>& lock);
  // Whether a record may be written at once (the lock held): no_wait given and still taken,
  // nothing handed over and unwritten, nothing failed or left behind.
  static bool CanWriteNow(const Shared& shared);
  // Writes record at once (the lock held, which a write that never waits does not hold for
  // long); what the output did not take is left at head for the thread.
  static NowResult WriteNowLocked(Shared& shared, const AudioRecord& record, CaptureSource source);
  // Waits, holding lock on the shared state, until `done` holds; bounded once the run stops.
  template <typename Done>
  Result WaitFor(std::unique_lock<std::mutex>& lock, Done done);

  std::shared_ptr<Shared> shared_;
  uint64_t stop_seen_ns_ = 0;
  std::thread thread_;
};

}  // namespace loopcap
