#include "output/writer_thread.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "diag/classify.h"
#include "ports/running.h"

namespace loopcap {
namespace {

// How often a session waiting for the output looks at the running flag.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(10);

bool WriteAll(OutputPort& port, OutputHandle handle, const uint8_t* data, uint32_t size) {
  while (size > 0) {
    uint32_t written = 0;
    if (port.WriteFile(handle, data, size, &written) != 0) return false;
    // A write that moves nothing would loop for ever; a claim of more than asked is a lie.
    if (written == 0 || written > size) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

void EncodeFrameRecord(const AudioFrame& frame, PerformanceCounterPort& clock, uint32_t sequence,
                       AudioRecord& record) {
  const uint64_t timestamp = frame.timestamp_ns != 0 ? frame.timestamp_ns : MonotonicNowNs(clock);
  EncodeAudioRecord(frame, timestamp, sequence, record);
}

DiagnosticError ReportOutputFailure(CaptureSource source) {
  const DiagnosticError error = MakeDiagnosticError(DiagnosticCode::kOutputWriteFailed,
                                                    {source, true}, ErrorStage::kWrite, nullptr);
  EmitFailure(error);
  g_running.exchange(false);
  return error;
}

// Everything the thread touches besides the port: it outlives the WriterThread when a
// write is abandoned.
struct WriterThread::Shared {
  OutputPort* port = nullptr;
  OutputHandle handle = kInvalidOutputHandle;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable written;
  // The record at head is the one being written; it stays in place until its write ends.
  std::array<AudioRecord, kWriteAhead> records{};
  std::array<CaptureSource, kWriteAhead> sources{};
  size_t head = 0;
  size_t count = 0;
  std::optional<DiagnosticError> failure;
  bool quit = false;
  bool abandoned = false;
  // The clock for the stop's wait and for unstamped frames.
  PerformanceCounterPort* clock = nullptr;
  // A thread that takes its own frames: from where, how it numbers them, and whether the
  // feed is done.
  std::shared_ptr<FrameFeed> feed;
  uint32_t sequence = 0;
  bool finished = false;
};

WriterThread::WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock)
    : WriterThread(port, handle, clock, nullptr, 0) {}

WriterThread::WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock,
                           std::shared_ptr<FrameFeed> feed, uint32_t first_sequence)
    : shared_(std::make_shared<Shared>()) {
  shared_->port = &port;
  shared_->handle = handle;
  shared_->feed = std::move(feed);
  shared_->sequence = first_sequence;
  shared_->clock = &clock;
  thread_ = std::thread(&WriterThread::Loop, shared_);
}

WriterThread::~WriterThread() {
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->quit = true;
    abandoned = shared_->abandoned;
    shared_->work.notify_one();
  }
  // A thread waiting on an open feed would never end.
  if (shared_->feed && !abandoned) shared_->feed->Close();
  if (abandoned) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// The next record to write, placed at head (the lock held): one handed over by Write, or a
// frame taken from the feed. False once none will come.
bool WriterThread::NextRecord(Shared& shared, std::unique_lock<std::mutex>& lock) {
  if (!shared.feed) {
    shared.work.wait(lock, [&] { return shared.count != 0 || shared.quit; });
    return shared.count != 0 && !shared.abandoned;
  }
  for (;;) {
    // Taken under the lock, a frame is either still in the feed when the thread is left
    // behind (the session counts it lost) or this thread's record (counted unwritten).
    // Closed first: nothing comes after the close, so closed and then empty is the end.
    const bool closed = shared.feed->Closed();
    if (std::optional<AudioFrame> frame = shared.feed->Take()) {
      EncodeFrameRecord(*frame, *shared.clock, shared.sequence++, shared.records[shared.head]);
      shared.sources[shared.head] = frame->source;
      shared.count = 1;
      return true;
    }
    if (closed) {
      shared.finished = true;
      return false;
    }
    lock.unlock();
    shared.feed->Wait();
    lock.lock();
    if (shared.abandoned) return false;
  }
}

void WriterThread::Loop(std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (!shared->abandoned && NextRecord(*shared, lock)) {
    const AudioRecord& record = shared->records[shared->head];
    lock.unlock();
    const bool succeeded = shared->handle != kInvalidOutputHandle &&
                           WriteAll(*shared->port, shared->handle, record.data(),
                                    static_cast<uint32_t>(record.size()));
    lock.lock();
    // Left behind: the run has reported its stop; not a word more.
    if (shared->abandoned) return;
    if (!succeeded) {
      shared->failure = ReportOutputFailure(shared->sources[shared->head]);
      shared->count = 0;  // the output has ended: what is queued (or in the feed) goes nowhere
      break;
    }
    shared->head = (shared->head + 1) % kWriteAhead;
    --shared->count;
    shared->written.notify_one();
  }
  shared->written.notify_one();
}

template <typename Done>
WriterThread::Result WriterThread::WaitFor(std::unique_lock<std::mutex>& lock, Done done) {
  for (;;) {
    if (shared_->abandoned) return Result::kAbandoned;
    if (shared_->failure) return Result::kFailed;
    if (done()) return Result::kAccepted;
    if (!g_running.load()) {
      const uint64_t now = MonotonicNowNs(*shared_->clock);
      if (stop_seen_ns_ == 0) stop_seen_ns_ = now;
      if (now - stop_seen_ns_ >= kStalledWriteWaitMs * 1'000'000) {
        shared_->abandoned = true;
        return Result::kAbandoned;
      }
    }
    shared_->written.wait_for(lock, kStopCheckInterval);
  }
}

WriterThread::Result WriterThread::Write(const AudioRecord& record, CaptureSource source) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  const Result room = WaitFor(lock, [this] { return shared_->count < kWriteAhead; });
  if (room != Result::kAccepted) return room;
  const size_t slot = (shared_->head + shared_->count) % kWriteAhead;
  shared_->records[slot] = record;
  shared_->sources[slot] = source;
  ++shared_->count;
  // Woken once the lock is free, or it would only wait for it again (as the frame queue).
  lock.unlock();
  shared_->work.notify_one();
  return Result::kAccepted;
}

WriterThread::Result WriterThread::Drain() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return WaitFor(lock,
                 [this] { return shared_->count == 0 && (!shared_->feed || shared_->finished); });
}

std::optional<DiagnosticError> WriterThread::failure() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->failure;
}

PerStream<uint64_t> WriterThread::Unwritten() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  PerStream<uint64_t> records{};
  if (!shared_->abandoned) return records;
  for (size_t i = 0; i < shared_->count; ++i) {
    const CaptureSource source = shared_->sources[(shared_->head + i) % kWriteAhead];
    ++records[StreamIndex(source)];
  }
  return records;
}

bool WriterThread::abandoned() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->abandoned;
}

}  // namespace loopcap
