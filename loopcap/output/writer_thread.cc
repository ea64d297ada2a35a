#include "output/writer_thread.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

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

// A write that never waits and would have.
bool WouldWait(uint32_t error) {
#if EWOULDBLOCK != EAGAIN
  if (error == EWOULDBLOCK) return true;
#endif
  return error == EAGAIN;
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
  // How much of the record at head was written at once, before the thread was given it.
  uint32_t head_offset = 0;
  size_t count = 0;
  std::optional<DiagnosticError> failure;
  bool quit = false;
  bool abandoned = false;
  // The clock for the stop's wait and for unstamped frames.
  PerformanceCounterPort* clock = nullptr;
  // The write that never waits; let go once the handle refuses it.
  NoWaitOutputPort* no_wait = nullptr;
  // A thread that takes its own frames: from where, how it numbers them, and whether the
  // feed is done.
  std::shared_ptr<FrameFeed> feed;
  uint32_t sequence = 0;
  bool finished = false;
};

WriterThread::WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock,
                           NoWaitOutputPort* no_wait)
    : WriterThread(port, handle, clock, nullptr, 0, no_wait) {}

WriterThread::WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock,
                           std::shared_ptr<FrameFeed> feed, uint32_t first_sequence,
                           NoWaitOutputPort* no_wait)
    : shared_(std::make_shared<Shared>()) {
  shared_->port = &port;
  shared_->no_wait = no_wait;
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
    // A write made at once may have failed, or left the rest of its record to this thread.
    if (shared.failure) return false;
    if (shared.count != 0) return true;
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
    const uint32_t offset = std::exchange(shared->head_offset, 0);
    lock.unlock();
    const bool succeeded = shared->handle != kInvalidOutputHandle &&
                           WriteAll(*shared->port, shared->handle, record.data() + offset,
                                    static_cast<uint32_t>(record.size()) - offset);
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

bool WriterThread::CanWriteNow(const Shared& shared) {
  return shared.no_wait != nullptr && shared.count == 0 && !shared.failure && !shared.abandoned &&
         !shared.quit && !shared.finished && shared.handle != kInvalidOutputHandle;
}

WriterThread::NowResult WriterThread::WriteNowLocked(Shared& shared, const AudioRecord& record,
                                                     CaptureSource source) {
  const auto size = static_cast<uint32_t>(record.size());
  uint32_t written = 0;
  const uint32_t error = shared.no_wait->WriteNoWait(shared.handle, record.data(), size, &written);
  // Any other error is not asked about again, and the thread's own write says what it is:
  // files and named FIFOs refuse such a write (EOPNOTSUPP), and so do kernels without it for
  // pipes (before 6.4); a sandbox's system-call filter may answer EPERM or ENOSYS; a broken
  // pipe fails the thread's write as well.
  if (error != 0 && !WouldWait(error)) shared.no_wait = nullptr;
  if (error != 0 || written == 0) return NowResult::kNotNow;
  // A claim of more than was asked leaves nothing known of what went out.
  if (written > size) {
    shared.failure = ReportOutputFailure(source);
    shared.written.notify_all();
    if (shared.feed) shared.feed->Wake();  // the thread ends now, not at the next frame
    return NowResult::kFailed;
  }
  if (written < size) {
    shared.records[shared.head] = record;
    shared.sources[shared.head] = source;
    shared.head_offset = written;
    shared.count = 1;
    if (shared.feed) {
      shared.feed->Wake();
    } else {
      shared.work.notify_one();
    }
  }
  return NowResult::kWritten;
}

WriterThread::NowResult WriterThread::WriteNow(const AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->feed || !CanWriteNow(*shared_)) return NowResult::kNotNow;
  AudioRecord record;
  EncodeFrameRecord(frame, *shared_->clock, shared_->sequence, record);
  const NowResult result = WriteNowLocked(*shared_, record, frame.source);
  // A failed write uses its number up, as the thread's does.
  if (result != NowResult::kNotNow) ++shared_->sequence;
  return result;
}

WriterThread::Result WriterThread::Write(const AudioRecord& record, CaptureSource source) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (CanWriteNow(*shared_)) {
    const NowResult now = WriteNowLocked(*shared_, record, source);
    if (now == NowResult::kWritten) return Result::kAccepted;
    if (now == NowResult::kFailed) return Result::kFailed;
  }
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
