#include "session/capture_session.h"

#include <memory>

#include "ports/running.h"

namespace loopcap {
namespace {

// The queue as the writer thread's feed. Shared with the thread: a thread left behind in a
// stalled write still holds it when the session has ended.
class QueueFeed final : public FrameFeed {
 public:
  explicit QueueFeed(std::shared_ptr<FrameQueue<AudioFrame>> queue) : queue_(std::move(queue)) {}
  bool Closed() override { return queue_->closed(); }
  std::optional<AudioFrame> Take() override { return queue_->TryPop(); }
  void Wait() override { queue_->WaitForFrame(); }
  void Wake() override { queue_->Wake(); }
  void Close() override { queue_->Close(); }

 private:
  std::shared_ptr<FrameQueue<AudioFrame>> queue_;
};

// A capture thread's frame written from that thread while the writer has nothing to do: the
// writer thread is then woken only for what the reader was not ready to take (a switch per
// record less, both threads' wake-ups). Set while the writer is there.
class WriterShortcut final : public FrameShortcut<AudioFrame> {
 public:
  explicit WriterShortcut(WriterThread& writer) : writer_(writer) {}
  bool TakeNow(const AudioFrame& frame) override {
    return writer_.WriteNow(frame) != WriterThread::NowResult::kNotNow;
  }

 private:
  WriterThread& writer_;
};

}  // namespace

int RunCaptureSession(const SessionConfig& config, OutputSink& sink, bool com_initialised,
                      const CaptureServices& services) {
  auto queue =
      std::make_shared<FrameQueue<AudioFrame>>(FrameQueueCap<AudioFrame>(config.queue_cap_seconds));
  std::atomic<uint32_t> active_threads{0};
  FirstErrorSlot first_error;
  std::optional<DiagnosticError> write_error;
  std::vector<CaptureThreadHandle> handles;
  const std::optional<DiagnosticError> startup_failure =
      StartCaptures(config.sources, *queue, active_threads, first_error, services, handles);
  if (startup_failure) {
    AbandonSession(*queue, handles, &*startup_failure, com_initialised, *services.platform);
    return 1;
  }

  EmitCodeLine("RECORDING_STARTED");
  // Frames go from the queue to the output on the writer thread (or, while it is idle and the
  // output takes them without waiting, straight from the capture threads): this thread only
  // waits for the stop. A hand-off through it as well cost a switch per record.
  sink.writer = std::make_unique<WriterThread>(*sink.port, sink.handle, *sink.clock,
                                               std::make_shared<QueueFeed>(queue), sink.sequence,
                                               sink.no_wait);
  if (sink.no_wait != nullptr) queue->SetShortcut(std::make_shared<WriterShortcut>(*sink.writer));
  // The capture threads end once the run stops (the last one closing the queue), each
  // queueing its last frames first; the writer takes those too.
  JoinAll(handles);
  queue->SetShortcut(nullptr);
  g_running.exchange(false);  // however the captures ended, the run is stopping
  (void)DrainOutput(sink, write_error);
  // A writer left behind takes nothing more: what is still queued never comes out. After a
  // failed write nothing more goes out, as its line said.
  while (std::optional<AudioFrame> frame = queue->TryPop()) {
    if (!write_error) queue->CountLost(frame->source);
  }
  return FinishSession(sink, handles, *queue, first_error, write_error, com_initialised, services);
}

}  // namespace loopcap
