#include "output/writer_thread.h"

#include <chrono>

#include "app/running.h"

namespace loopcap {
namespace {

// How often a session waiting for a write looks at the running flag.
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

// Everything the thread touches besides the port: it outlives the WriterThread when a
// write is abandoned.
struct WriterThread::Shared {
  OutputPort* port;
  OutputHandle handle;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  AudioRecord record{};
  bool pending = false;
  bool succeeded = false;
  bool quit = false;
  bool abandoned = false;
};

WriterThread::WriterThread(OutputPort& port, OutputHandle handle, PerformanceCounterPort& clock)
    : shared_(std::make_shared<Shared>()), clock_(clock) {
  shared_->port = &port;
  shared_->handle = handle;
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
  if (abandoned) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void WriterThread::Loop(std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    shared->work.wait(lock, [&] { return shared->pending || shared->quit; });
    if (!shared->pending) return;
    // The record stays untouched while pending: the session only waits.
    lock.unlock();
    const bool succeeded = WriteAll(*shared->port, shared->handle, shared->record.data(),
                                    static_cast<uint32_t>(shared->record.size()));
    lock.lock();
    shared->succeeded = succeeded;
    shared->pending = false;
    shared->done.notify_one();
  }
}

WriterThread::Result WriterThread::Write(const AudioRecord& record) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->abandoned) return Result::kAbandoned;
  shared_->record = record;
  shared_->pending = true;
  shared_->work.notify_one();
  uint64_t stop_seen_ns = 0;
  while (shared_->pending) {
    shared_->done.wait_for(lock, kStopCheckInterval);
    if (!shared_->pending || g_running.load()) continue;
    const uint64_t now = MonotonicNowNs(clock_);
    if (stop_seen_ns == 0) stop_seen_ns = now;
    if (now - stop_seen_ns >= kStalledWriteWaitMs * 1'000'000) {
      shared_->abandoned = true;
      return Result::kAbandoned;
    }
  }
  return shared_->succeeded ? Result::kWritten : Result::kFailed;
}

bool WriterThread::abandoned() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->abandoned;
}

}  // namespace loopcap
