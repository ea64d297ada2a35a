#include "session/echo_cancelled_session.h"

#include <algorithm>
#include <vector>

#include "diag/classify.h"
#include "ports/running.h"

namespace loopcap {
namespace {

constexpr int32_t kSessionDelayHintMs = 200;

}  // namespace

void OutputAccumulator::Add(const InternalAudioFrame& frame,
                            const std::function<void(const AudioFrame&)>& write) {
  if (last_input_ns_ != 0 && frame.timestamp_ns != 0 &&
      !FollowsOn(last_input_ns_ + FrameForm<InternalAudioFrame>::kDurationNs, frame.timestamp_ns)) {
    if (fill_ != 0 && lost_) lost_(frame_.source);
    fill_ = 0;
    decimator_.Reset();
  }
  last_input_ns_ = frame.timestamp_ns;
  if (fill_ == 0) {
    frame_.source = frame.source;
    // A stamp within the delay of 0 (0: a frame without a time) is kept as it is.
    frame_.timestamp_ns = frame.timestamp_ns > Decimator::kDelayNs
                              ? frame.timestamp_ns - Decimator::kDelayNs
                              : frame.timestamp_ns;
  }
  std::array<int16_t, Decimator::kOutputSamples> half;
  decimator_.Process(frame.samples, half);
  std::copy(half.begin(), half.end(), frame_.samples.begin() + static_cast<ptrdiff_t>(fill_));
  fill_ += half.size();
  if (fill_ == kFrameSamples) {
    write(frame_);
    fill_ = 0;
  }
}

void OutputAccumulator::Flush(const std::function<void(const AudioFrame&)>& write) {
  if (fill_ == 0) return;
  std::fill(frame_.samples.begin() + static_cast<ptrdiff_t>(fill_), frame_.samples.end(), 0);
  write(frame_);
  fill_ = 0;
}

int RunEchoCancelledSession(const SessionConfig& config, OutputSink& sink, bool com_initialised,
                            const CaptureServices& services,
                            const AudioProcessingFactory& make_processor) {
  AudioPlatform& platform = *services.platform;
  FrameQueue<InternalAudioFrame> queue(FrameQueueCap<InternalAudioFrame>(config.queue_cap_seconds));
  std::atomic<uint32_t> active_threads{0};
  FirstErrorSlot first_error;
  std::optional<DiagnosticError> write_error;
  std::vector<CaptureThreadHandle> handles;
  const std::optional<DiagnosticError> startup_failure =
      StartCaptures({CaptureSource::kSystem, CaptureSource::kMic}, queue, active_threads,
                    first_error, services, handles);
  if (startup_failure) {
    AbandonSession(queue, handles, &*startup_failure, com_initialised, platform);
    return 1;
  }

  AecCoordinator coordinator(AecConfig{config.echo, kSessionDelayHintMs}, make_processor(),
                             *services.clock);
  if (!coordinator.Start()) {
    g_running.exchange(false);
    queue.Close();
    StopAndJoin(handles);
    DiagnosticError record = MakeDiagnosticError(DiagnosticCode::kNone, {CaptureSource::kMic, true},
                                                 ErrorStage::kStart, "AecCoordinator.Start");
    record.backend =
        config.echo == AecMode::kSystem ? BackendKind::kWindowsSystemAec : BackendKind::kWebrtcAec;
    EmitDiagnostic("CAPTURE_FAILED", "Audio capture failed.", record, nullptr, StatusKind::kNone,
                   {});
    ShutDownMedia(com_initialised, platform);
    return 1;
  }

  const std::function<void(const AudioFrame&)> write = [&](const AudioFrame& frame) {
    if (!write_error) (void)WriteAudioFrame(sink, frame, write_error);
  };
  // A half record left alone by a gap counts as one queue frame (10 ms) lost.
  const auto lost = [&queue](CaptureSource source) { queue.CountLost(source); };
  OutputAccumulator system_output(lost);
  OutputAccumulator mic_output(lost);
  const AecOutputCallback mic_callback = [&](InternalAudioFrame frame) {
    mic_output.Add(frame, write);
  };

  const auto handle = [&](const InternalAudioFrame& frame) {
    if (frame.source == CaptureSource::kSystem) {
      coordinator.OnReferenceFrame(frame, mic_callback);
      system_output.Add(frame, write);
    } else {
      coordinator.OnMicFrame(frame, mic_callback);
      for (uint64_t n = coordinator.TakeWithheldMicFrames(); n > 0; --n) {
        queue.CountLost(CaptureSource::kMic);
      }
    }
  };

  EmitCodeLine("RECORDING_STARTED");
  while (g_running.load()) {
    std::optional<InternalAudioFrame> frame = queue.Pop();
    if (!frame) break;
    handle(*frame);
    if (write_error) break;
  }
  FlushQueueAtStop(queue, handles, sink, write_error, handle);
  {
    std::lock_guard<std::mutex> lock(coordinator.lock());
    coordinator.FlushMicQueueRaw(mic_callback);
  }
  system_output.Flush(write);
  mic_output.Flush(write);

  return FinishSession(sink, handles, queue, first_error, write_error, com_initialised, services);
}

}  // namespace loopcap
