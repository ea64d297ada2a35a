// Why the thread is built this way:
// - One wait per turn on {audio event, device change event} with a 200 ms timeout, so a
//   stop is noticed within 200 ms and silence can be reported without a timer of its own.
// - Every packet available at a wake-up is read before waiting again; the endpoint buffer
//   holds one second, so a late wake-up loses nothing.
// - Each connection has its own endpoint objects, resampler and cutter; only the start-up
//   flag, the reconnect bookkeeping and the frame numbers outlive a connection, because a
//   new default device may have another mix format.
// - The start-up result crosses to the session exactly once through a promise.
#include "capture/capture_thread.h"

#include <optional>
#include <utility>
#include <vector>

#include "capture/drop_report.h"
#include "capture/endpoint.h"
#include "capture/frame_cutter.h"
#include "capture/push_frame.h"
#include "capture/reconnect_policy.h"
#include "capture/resampler_stage.h"
#include "diag/audio_backend.h"
#include "diag/classify.h"
#include "ports/running.h"

namespace loopcap {
namespace {

template <typename Frame>
class CaptureThread {
 public:
  using Form = FrameForm<Frame>;

  CaptureThread(CaptureSource source, FrameQueue<Frame>& queue,
                std::atomic<uint32_t>& active_threads, FirstErrorSlot& first_error,
                const CaptureServices& services, std::promise<DiagnosticError> startup)
      : source_(source),
        queue_(queue),
        active_threads_(active_threads),
        first_error_(first_error),
        platform_(*services.platform),
        clock_(*services.clock),
        make_transform_(services.make_transform),
        startup_(std::move(startup)),
        policy_(source, *services.clock, *services.platform),
        backend_(PlatformBackend()) {}

  void Run() {
    const uint32_t com = platform_.CoInitializeEx();
    if (!Succeeded(com) && com != kRpcEChangedMode) {
      GiveStartup(ClassifyHresult(com, source_, ErrorStage::kPreflight, "CoInitializeEx"));
      active_threads_.fetch_sub(1);
      queue_.Close();
      return;
    }
    if (g_running.load()) RunConnections();
    if (!started_) {
      GiveStartup(MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source_, true},
                                      ErrorStage::kStart, nullptr));
    }
    if (Succeeded(com)) platform_.CoUninitialize();
    if (active_threads_.fetch_sub(1) == 1) queue_.Close();
  }

 private:
  uint64_t Now() { return MonotonicNowNs(clock_); }

  void GiveStartup(const DiagnosticError& result) {
    startup_.set_value(result);
    started_ = true;
  }

  void Fail(const DiagnosticError& error) {
    first_error_.RecordIfEmpty(error);
    g_running.exchange(false);
  }

  // Connections, one after another, until the run stops or a failure ends the thread.
  void RunConnections() {
    while (g_running.load()) {
      EndpointContext context;
      context.connection = platform_.NewConnection();
      DiagnosticError record = ActivateEndpoint(source_, context, /*start=*/true);
      if (record.code != DiagnosticCode::kNone) {
        // An attempt the stop cut short (an adapter gives up waiting on a server that does
        // not answer) is no failure of the endpoint.
        if (!g_running.load()) {
          ReleaseEndpoint(context);
          return;
        }
        if (!started_) {
          GiveStartup(record);
          Fail(record);
          ReleaseEndpoint(context);
          return;
        }
        if (policy_.AfterFailedActivation(record, context) == ReconnectPolicy::Decision::kFatal) {
          Fail(record);
          return;
        }
        continue;
      }

      ResamplerStage resampler(make_transform_());
      DiagnosticCode code = DiagnosticCode::kNone;
      if (!resampler.Initialize(&context.mix_format, Form::kSampleRate, Form::kFinalRate, &code)) {
        const DiagnosticError error = MakeDiagnosticError(
            code, {source_, true}, ErrorStage::kResample, "ResamplerInitialize");
        if (!started_) GiveStartup(error);
        Fail(error);
        ReleaseEndpoint(context);
        return;
      }

      if (!started_) {
        GiveStartup(MakeDiagnosticError(DiagnosticCode::kNone, {source_, true}, ErrorStage::kStart,
                                        nullptr));
      } else {
        policy_.OnConnected();
      }
      const uintptr_t mm_handle = platform_.AvSetMmThreadCharacteristicsW();
      resampler_ = &resampler;
      StartConnection(context.block_align);

      std::optional<DiagnosticError> error = Capture(context, resampler);

      if (mm_handle != 0) platform_.AvRevertMmThreadCharacteristics(mm_handle);
      ReleaseEndpoint(context);
      resampler.Release();
      resampler_ = nullptr;
      if (!g_running.load()) return;  // an error of a stopping connection is not reported
      if (!error) return;
      if (policy_.AfterLostConnection(*error) == ReconnectPolicy::Decision::kFatal) {
        FatalExit(*error);
        return;
      }
    }
  }

  void FatalExit(DiagnosticError error) {
    if (error.code == DiagnosticCode::kNone) {
      error = MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source_, true},
                                  ErrorStage::kRuntime, error.operation);
    }
    if (error.stage == ErrorStage::kReconnect && error.reason == ErrorReason::kUnknown) {
      error.reason = ErrorReason::kBackendUnavailable;
    }
    Fail(error);
  }

  void StartConnection(uint16_t block_align) {
    block_align_ = block_align;
    cutter_.Reset(Form::kSamples);
    connection_starting_ = true;
    packet_ts_ = 0;
    const uint64_t now = Now();
    last_data_ns_ = now;
    last_no_data_report_ns_ = now;
    last_silent_report_ns_ = last_discontinuity_report_ns_ = last_timestamp_error_report_ns_ = 0;
  }

  // The capture loop of one connection. Empty when it ended because the run stopped (after
  // the drain), else the error that ended it.
  std::optional<DiagnosticError> Capture(EndpointContext& context, ResamplerStage& resampler) {
    EndpointConnection& connection = *context.connection;
    while (g_running.load()) {
      const WaitOutcome outcome = connection.WaitForMultipleObjects(kCaptureWaitMs);
      if (!g_running.load()) break;
      switch (outcome) {
        case WaitOutcome::kTimeout:
          CheckSilenceAfterTimeout();
          continue;
        case WaitOutcome::kDeviceChange:
          if (policy_.AcceptDeviceChange()) return backend_.device_change(source_);
          continue;
        case WaitOutcome::kFailed:
          return MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source_, true},
                                     ErrorStage::kRead, ops().wait);
        case WaitOutcome::kAudioEvent:
          if (auto error = ReadPackets(connection, resampler)) return error;
          if (auto error = CheckEmptyWakeUps()) return error;
          continue;
      }
    }
    Drain(resampler);
    return std::nullopt;
  }

  const EndpointOperationNames& ops() const { return backend_.operations; }

  bool IsBufferEmpty(uint32_t status) const {
    return backend_.has_buffer_empty_status && status == backend_.buffer_empty_status;
  }

  std::optional<DiagnosticError> ReadPackets(EndpointConnection& connection,
                                             ResamplerStage& resampler) {
    const auto ok = backend_.succeeded;
    uint32_t frames = 0;
    uint32_t hr = connection.GetNextPacketSize(&frames);
    if (IsBufferEmpty(hr)) {
      CheckSilence(ops().next_packet_size, hr);
      return std::nullopt;
    }
    if (!ok(hr)) return Classify(hr, ops().next_packet_size);
    bool delivered = false;
    while (frames != 0) {
      CapturedPacket packet;
      hr = connection.GetBuffer(&packet);
      if (IsBufferEmpty(hr)) {
        CheckSilence(ops().get_buffer, hr);
        break;
      }
      if (!ok(hr)) return Classify(hr, ops().get_buffer);

      const uint32_t bytes = packet.frames * block_align_;
      const uint8_t* data = packet.data;
      ReportFlags(packet.flags);
      if (packet.flags & kBufferFlagsSilent) {
        if (silence_.size() < bytes) silence_.resize(bytes, 0);
        data = silence_.data();
      }
      const uint64_t now = Now();
      timing_ = FrameTiming{};
      timing_.monotonic_ns = now;
      timing_.timestamp_error = (packet.flags & kBufferFlagsTimestampError) != 0;
      timing_.has_qpc = packet.qpc_position != 0 && !timing_.timestamp_error;
      timing_.qpc_ns = timing_.has_qpc ? packet.qpc_position * 100 : 0;
      timing_.device_position = packet.device_position;
      timing_.from_packet = true;
      timing_.discontinuity = (packet.flags & kBufferFlagsDataDiscontinuity) != 0;
      packet_ts_ = timing_.has_qpc ? timing_.qpc_ns : timing_.monotonic_ns;

      DiagnosticCode converted = DiagnosticCode::kNone;
      if (resampler.initialized() && data != nullptr && bytes > 0) {
        converted = resampler.Process(data, bytes, consumer_);
      }
      hr = connection.ReleaseBuffer(packet.frames);
      if (!ok(hr)) return Classify(hr, ops().release_buffer);
      if (converted != DiagnosticCode::kNone) {
        return MakeDiagnosticError(converted, {source_, true}, ErrorStage::kResample,
                                   "ResamplerProcess");
      }
      // A packet without frames is no sign of life: a dead audio service can keep waking
      // the thread with those.
      if (packet.frames != 0) {
        last_data_ns_ = Now();
        delivered = true;
      }

      hr = connection.GetNextPacketSize(&frames);
      if (IsBufferEmpty(hr)) break;
      if (!ok(hr)) return Classify(hr, ops().next_packet_size);
    }
    if (delivered) last_data_ns_ = Now();
    return std::nullopt;
  }

  // A microphone always has audio: one whose wake-ups have brought none for 2 s is lost and
  // reconnected. The loopback rightly brings nothing while nothing plays (and does not wake
  // then); its silence is only reported.
  std::optional<DiagnosticError> CheckEmptyWakeUps() {
    if (source_ != CaptureSource::kMic || Now() - last_data_ns_ < kEmptyWakeUpsLostNs) {
      return std::nullopt;
    }
    return MakeDiagnosticError(DiagnosticCode::kDeviceNotAvailable, {source_, true},
                               ErrorStage::kRead, ops().get_buffer);
  }

  DiagnosticError Classify(uint32_t hr, const char* operation) {
    return backend_.classify(hr, source_, ErrorStage::kRead, operation);
  }

  // Cuts a converted chunk into frames stamped from the packet being read, less what the
  // resampler held back of it.
  void CutChunk(const int16_t* samples, size_t count) {
    const int64_t offset = resampler_ != nullptr ? resampler_->chunk_offset_ns() : 0;
    const uint64_t chunk_ts =
        offset < 0 ? packet_ts_ - std::min(packet_ts_, static_cast<uint64_t>(-offset))
                   : packet_ts_ + static_cast<uint64_t>(offset);
    cutter_.Add(samples, count, chunk_ts, Form::kDurationNs, PushSink());
  }

  // The cutter's sink: every completed frame goes to Push.
  auto PushSink() {
    return [this](const int16_t* frame, size_t count, uint64_t ts) { Push(frame, count, ts); };
  }

  void Push(const int16_t* frame, size_t count, uint64_t ts) {
    FrameTiming timing = timing_;
    timing.connection_start = std::exchange(connection_starting_, false);
    if (PushFrame(source_, queue_, frame, count, ts, timing) == PushOutcome::kStoredDroppedOldest) {
      drops_to_report_ = true;
    }
    // Drops are reported at most every 10 s: what was dropped after a line goes out with the
    // first frame 10 s later, whether or not that frame drops anything (the writer may have
    // caught up, and then nothing else would say it before the end of the run). Until then
    // every frame asks; once nothing waits, none does.
    if (drops_to_report_) {
      ReportDroppedFrames(queue_, Now(), /*final_report=*/false);
      drops_to_report_ = queue_.HasDropsToReport();
    }
  }

  void Drain(ResamplerStage& resampler) {
    if (!resampler.initialized()) return;
    timing_ = FrameTiming{};
    timing_.monotonic_ns = Now();
    // What the resampler held back follows the last packet. A transform that does not say
    // how much it held is taken to give it out right after what it gave before.
    if (!resampler.knows_latency() || packet_ts_ == 0) {
      packet_ts_ = cutter_.NextSampleTs(Form::kDurationNs).value_or(timing_.monotonic_ns);
    }
    if (resampler.Drain(consumer_) != DiagnosticCode::kNone) return;  // stopping anyway
    timing_ = FrameTiming{};
    timing_.monotonic_ns = Now();
    cutter_.Flush(Form::kDurationNs, PushSink());
  }

  DiagnosticError StatusRecord(ErrorReason reason, const char* operation) const {
    DiagnosticError record =
        MakeDiagnosticError(DiagnosticCode::kNone, {source_, true}, ErrorStage::kRead, operation);
    record.reason = reason;
    record.recoverable = true;
    return record;
  }

  // ReportReadStatus: one line per kind of flag at most every 10 s.
  void ReportReadStatus(ErrorReason reason, StatusKind status, uint64_t& last_report_ns) {
    const uint64_t now = Now();
    if (last_report_ns != 0 && now - last_report_ns < kFlagReportSpacingNs) return;
    last_report_ns = now;
    ReportCaptureStatus(StatusRecord(reason, ops().get_buffer), status, {});
  }

  void ReportFlags(uint32_t flags) {
    if (flags & kBufferFlagsSilent) {
      ReportReadStatus(ErrorReason::kSilentPacket, StatusKind::kSilentPacket,
                       last_silent_report_ns_);
    }
    if (flags & kBufferFlagsDataDiscontinuity) {
      ReportReadStatus(ErrorReason::kDataDiscontinuity, StatusKind::kDataDiscontinuity,
                       last_discontinuity_report_ns_);
    }
    if (flags & kBufferFlagsTimestampError) {
      ReportReadStatus(ErrorReason::kTimestampError, StatusKind::kTimestampError,
                       last_timestamp_error_report_ns_);
    }
  }

  void CheckSilenceAfterTimeout() {
    const uint64_t now = Now();
    if (now - last_data_ns_ > kNoDataReportNs && now - last_no_data_report_ns_ > kNoDataReportNs) {
      last_no_data_report_ns_ = now;
      ReportCaptureStatus(StatusRecord(ErrorReason::kNoAudioData, ops().wait),
                          StatusKind::kNoAudioData, {});
    }
  }

  void CheckSilence(const char* operation, uint32_t status) {
    const uint64_t now = Now();
    if (now - last_no_data_report_ns_ > kNoDataReportNs) {
      last_no_data_report_ns_ = now;
      ReportCaptureStatus(backend_.classify(status, source_, ErrorStage::kRead, operation),
                          StatusKind::kNoAudioData, {});
    }
  }

  const CaptureSource source_;
  FrameQueue<Frame>& queue_;
  std::atomic<uint32_t>& active_threads_;
  FirstErrorSlot& first_error_;
  AudioPlatform& platform_;
  PerformanceCounterPort& clock_;
  std::function<std::unique_ptr<ResamplerTransform>()> make_transform_;
  std::promise<DiagnosticError> startup_;
  ReconnectPolicy policy_;
  const AudioBackend& backend_;
  bool started_ = false;

  // Per connection.
  uint16_t block_align_ = 0;
  FrameCutter cutter_;
  std::vector<uint8_t> silence_;
  FrameTiming timing_;
  uint64_t packet_ts_ = 0;  // capture time of the first sample of the packet being read
  const ResamplerStage* resampler_ = nullptr;
  uint64_t last_data_ns_ = 0;
  uint64_t last_no_data_report_ns_ = 0;
  uint64_t last_silent_report_ns_ = 0;
  uint64_t last_discontinuity_report_ns_ = 0;
  bool connection_starting_ = false;  // the next frame is the connection's first
  bool drops_to_report_ = false;      // this thread's pushes dropped frames not yet reported
  uint64_t last_timestamp_error_report_ns_ = 0;
  // Built once, so converting a packet allocates nothing.
  const ResampledChunkConsumer consumer_ = [this](const int16_t* samples, size_t count) {
    CutChunk(samples, count);
  };
};

}  // namespace

template <typename Frame>
CaptureThreadHandle StartCaptureThread(CaptureSource source, FrameQueue<Frame>& queue,
                                       std::atomic<uint32_t>& active_threads,
                                       FirstErrorSlot& first_error,
                                       const CaptureServices& services) {
  std::promise<DiagnosticError> startup;
  CaptureThreadHandle handle;
  handle.source = source;
  handle.startup = startup.get_future();
  auto body = std::make_unique<CaptureThread<Frame>>(source, queue, active_threads, first_error,
                                                     services, std::move(startup));
  active_threads.fetch_add(1);
  try {
    handle.thread = std::thread([body = std::move(body)] { body->Run(); });
  } catch (...) {
    active_threads.fetch_sub(1);
    throw;
  }
  return handle;
}

template CaptureThreadHandle StartCaptureThread<AudioFrame>(CaptureSource, FrameQueue<AudioFrame>&,
                                                            std::atomic<uint32_t>&, FirstErrorSlot&,
                                                            const CaptureServices&);
template CaptureThreadHandle StartCaptureThread<InternalAudioFrame>(CaptureSource,
                                                                    FrameQueue<InternalAudioFrame>&,
                                                                    std::atomic<uint32_t>&,
                                                                    FirstErrorSlot&,
                                                                    const CaptureServices&);

}  // namespace loopcap
