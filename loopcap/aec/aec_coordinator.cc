// Why the alignment works the way it does:
// - Loopback and microphone packets carry device times of one clock, but the acoustic path
//   (and the audio engine's buffering) puts the echo in the microphone some tens to hundreds
//   of milliseconds after the loopback copy. That delay is measured by the DelayEstimator
//   from the loudness envelopes of the two streams.
// - A microphone frame waits at most 80 ms for the reference of its time; after that it goes
//   out raw (no reference) or against the newest reference (late), so the host never waits
//   on a stalled loopback stream.
// - The delay given to the echo canceller moves smoothly: small changes are followed, a far
//   jump must be confirmed three times and is then approached in 20 ms steps, because the
//   canceller re-converges after every large change.
#include "aec/aec_coordinator.h"

#include <algorithm>
#include <cmath>

namespace loopcap {
namespace {

DiagnosticError AecRecord(ErrorStage stage, ErrorReason reason, bool recoverable,
                          CaptureSource stream, BackendKind backend, const char* operation) {
  DiagnosticError record;
  record.code = DiagnosticCode::kNone;
  record.domain = ErrorDomain::kLocalCapture;
  record.stage = stage;
  record.reason = reason;
  record.recoverable = recoverable;
  record.stream = {stream, true};
  record.backend = backend;
  record.operation = operation;
  return record;
}

int32_t ClampDelay(int64_t ms) {
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, kMaxDelayMs));
}

}  // namespace

AecCoordinator::AecCoordinator(const AecConfig& config,
                               std::unique_ptr<AudioProcessingPort> processor,
                               PerformanceCounterPort& clock)
    : clock_(clock),
      mode_(config.mode),
      delay_hint_ms_(ClampDelay(config.delay_hint_ms)),
      processor_(std::move(processor)),
      aligner_(processor_ ? processor_->output_lag_samples() : 0) {}

AecCoordinator::~AecCoordinator() {
  // The processor goes before the buffers.
  processor_.reset();
}

// A frame's stamp: the capture time of its first sample on its stream's filtered line. Not
// the device time of the packet it was cut from, which lies up to a packet earlier and
// jitters with the server's estimates: measured against that, two devices 300 ppm apart
// left the echo only 19-21 dB down (frames seemed to break their runs, so their rates
// never settled).
uint64_t AecCoordinator::AlignmentTime(const InternalAudioFrame& frame) {
  if (frame.timestamp_ns != 0) return frame.timestamp_ns;
  if (frame.timing.has_qpc && frame.timing.qpc_ns != 0) return frame.timing.qpc_ns;
  return frame.timing.monotonic_ns;
}

AecCoordinator::TimedFrame AecCoordinator::MakeTimed(const InternalAudioFrame& frame,
                                                     uint64_t& sequence) {
  return TimedFrame{frame, AlignmentTime(frame), Now(), sequence++};
}

uint64_t AecCoordinator::AudioClock() const {
  const uint64_t newest_mic = mic_queue_.empty() ? 0 : mic_queue_.back().alignment_ns;
  return std::max(latest_reference_ns_, newest_mic);
}

int64_t AecCoordinator::WaitedMs(const TimedFrame& frame) {
  const uint64_t now = Now();
  return now > frame.arrival_ns ? static_cast<int64_t>((now - frame.arrival_ns) / 1'000'000) : 0;
}

void AecCoordinator::OnReferenceFrame(const InternalAudioFrame& frame,
                                      const AecOutputCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_.load() || raw_passthrough_) return;
  const uint64_t now = Now();
  if (frame.timing.timestamp_error || frame.timing.discontinuity) {
    skip_.reset();
    CountAnomaly("WebrtcAec.ReferenceTimestamp");
  } else if (skip_ && !skip_->reference_back_ns) {
    skip_->reference_back_ns = now;
  }
  matched_.clear();
  rate_matcher_.Push(frame, AlignmentTime(frame), now, matched_);
  size_t dropped = 0;
  for (const InternalAudioFrame& chunk : matched_) {
    reference_buffer_.push_back(MakeTimed(chunk, reference_sequence_));
    const uint64_t alignment = reference_buffer_.back().alignment_ns;
    estimator_.AddReference(alignment, FrameLevelDb(chunk));
    NoteReferencePresent(alignment);
    while (reference_buffer_.size() > kReferenceBufferCapacity) {
      reference_buffer_.pop_front();
      ++dropped;
    }
  }
  if (dropped > 0) CountAnomaly("WebrtcAec.ReferenceBufferOverrun");
  DrainMicQueue(callback);
}

void AecCoordinator::OnMicFrame(const InternalAudioFrame& frame,
                                const AecOutputCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_.load() || raw_passthrough_) {
    EmitRawMicFrame(frame, callback);
    return;
  }
  const uint64_t alignment = AlignmentTime(frame);
  estimator_.AddMic(alignment, FrameLevelDb(frame));
  rate_matcher_.NoteMicFrame(frame, alignment);
  if (frame.timing.timestamp_error || frame.timing.discontinuity) {
    skip_.reset();
    CountAnomaly("WebrtcAec.MicTimestamp");
  }
  if (frame.timing.connection_start && mic_sequence_ > 0) restart_from_ns_ = alignment;
  mic_queue_.push_back(MakeTimed(frame, mic_sequence_));
  if (mic_queue_.size() > kMicQueueCapacity) {
    const TimedFrame oldest = std::move(mic_queue_.front());
    mic_queue_.pop_front();
    EmitRawMicFrame(oldest.frame, callback);
    CountAnomaly("WebrtcAec.MicQueueOverrun");
  }
  DrainMicQueue(callback);
}

void AecCoordinator::FlushMicQueueRaw(const AecOutputCallback& callback) {
  while (!mic_queue_.empty()) {
    const TimedFrame oldest = std::move(mic_queue_.front());
    mic_queue_.pop_front();
    EmitRawMicFrame(oldest.frame, callback);
  }
}

void AecCoordinator::DrainMicQueue(const AecOutputCallback& callback) {
  if (raw_passthrough_) {
    FlushMicQueueRaw(callback);
    return;
  }
  while (!mic_queue_.empty()) {
    const TimedFrame oldest = mic_queue_.front();
    if (!ProcessOldestMicFrame(oldest, callback)) {
      if (WaitedMs(oldest) >= kLongestMicWaitMs) NoteReferenceMissing();
      return;
    }
    // The fallback may have emptied the queue already.
    if (!mic_queue_.empty() && mic_queue_.front().sequence == oldest.sequence) {
      mic_queue_.pop_front();
    }
  }
}

bool AecCoordinator::ProcessOldestMicFrame(const TimedFrame& mic,
                                           const AecOutputCallback& callback) {
  const double hint = estimator_.estimate_ms().value_or(static_cast<double>(delay_hint_ms_));
  int64_t base = std::clamp<int64_t>(std::llround(hint), 0, kMaxDelayMs);
  if (estimator_.confidence() < kConfidenceToUseEstimate && paired_base_ms_) {
    base = *paired_base_ms_;
  }
  base = std::clamp<int64_t>(base, 0, kMaxDelayMs);
  const int64_t headroom = std::min<int64_t>(kAlignmentHeadroomMs, base);
  const uint64_t base_ns = static_cast<uint64_t>(base - headroom) * 1'000'000;
  const uint64_t target = mic.alignment_ns > base_ns ? mic.alignment_ns - base_ns : 0;

  // The pairing takes the oldest `taken` chunks of the buffer; they stay there, unmoved,
  // until the one fed has been given to the processor.
  size_t taken = 0;
  bool anomalous = false;
  bool keeps_pairing = false;
  DropChunksOfUnpairedFrames();
  const uint64_t frame_end = mic.alignment_ns + kReferenceLeadNs;
  FindOutcome outcome = FindOutcome::kNone;
  if (!last_paired_ && !reference_buffer_.empty() &&
      reference_buffer_.front().alignment_ns > mic.alignment_ns + kReferenceMatchToleranceNs) {
    // The first pairing stands where it starts (one chunk a frame from then on), and a frame
    // waits for its chunk: started with audio from after the frame (up to the lead's 15 ms),
    // every frame of the session would wait that much longer for the loopback. The frame
    // leaves unprocessed instead; the next one starts the pairing within its own time.
    outcome = FindOutcome::kAfterFrame;
  } else if (ContinuesAtOldestChunk(mic.alignment_ns, base, frame_end)) {
    // The pairing goes on with the oldest chunk, as it would once the chunk after the match
    // had come: waiting for that chunk, which is not fed, was latency and nothing else.
    taken = 1;
    outcome = FindOutcome::kFound;
  } else {
    outcome = FindReference(target + kReferenceLeadNs, frame_end, taken);
  }
  switch (outcome) {
    case FindOutcome::kNone:
      if (WaitedMs(mic) < kLongestMicWaitMs) return false;
      LeaveUnpaired(mic, callback);
      return true;
    case FindOutcome::kAfterFrame:
      // Chunks come in order, so this frame's reference will not come any more: the loopback
      // delivers nothing while nothing plays. Paired with later audio instead, this frame
      // and every one after it would wait for reference that far ahead of them, and keep
      // running into the 80 ms limit.
      LeaveUnpaired(mic, callback);
      return true;
    case FindOutcome::kBehind:
      if (WaitedMs(mic) < kLongestMicWaitMs) return false;
      taken = reference_buffer_.size();
      anomalous = true;
      CountAnomaly("WebrtcAec.ReferenceLate");
      break;
    case FindOutcome::kFound: {
      const std::optional<uint64_t> projected = ProjectedChunk(mic.alignment_ns);
      if (taken == 1 && projected &&
          reference_buffer_.front().alignment_ns > *projected + kReferenceMatchToleranceNs) {
        // This frame's chunk fell into a gap of the reference: it leaves unprocessed, and the
        // pairing picks up where it would have been, not closer to the frame.
        LeaveUnpaired(mic, callback);
        return true;
      }
      if (projected && !FollowsOn(last_paired_->mic_ns + FrameForm<InternalAudioFrame>::kDurationNs,
                                  mic.alignment_ns)) {
        // The microphone lost audio (a server that overran its buffer, a stalled graph):
        // the reference of the lost time goes with it, so the pairing stands where it
        // stood. Taking the next chunk instead moved it by the loss, and the canceller took
        // seconds to find its delay again (25 dB down only 2.4 s after a 100 ms loss).
        if (reference_buffer_.back().alignment_ns + kReferenceMatchToleranceNs < *projected) {
          if (WaitedMs(mic) < kLongestMicWaitMs) return false;
          taken = reference_buffer_.size();
          anomalous = true;
          CountAnomaly("WebrtcAec.ReferenceLate");
          break;
        }
        taken = 0;
        while (taken < reference_buffer_.size() &&
               reference_buffer_[taken].alignment_ns <= *projected + kReferenceMatchToleranceNs) {
          ++taken;
        }
        if (taken == 0) {  // and the reference has a gap there too
          LeaveUnpaired(mic, callback);
          return true;
        }
        keeps_pairing = true;
        break;
      }
      // Every skipped chunk makes the canceller find its delay again, so the pairing stays
      // where it is while the next chunk still leaves it kLeastHeadroomMs.
      if (taken > 1 && last_paired_ && OldestChunkLeavesHeadroom(mic.alignment_ns, base)) {
        taken = 1;
      }
      break;
    }
  }
  const uint64_t match_alignment = MatchAlignment(taken, target);
  const uint64_t newest_alignment = reference_buffer_[taken - 1].alignment_ns;
  if (newest_alignment != match_alignment) {
    lead_alignment_ns_ = newest_alignment;
  } else {
    lead_alignment_ns_.reset();
  }
  // The delay the pairing stands at, which the module is told.
  int32_t measured = 0;
  if (keeps_pairing && last_measured_delay_ms_) {
    measured = *last_measured_delay_ms_;
  } else if (mic.alignment_ns >= match_alignment) {
    measured = ClampDelay(static_cast<int64_t>((mic.alignment_ns - match_alignment) / 1'000'000));
  }
  const int32_t selected = StabiliseDelay(measured);
  if (last_measured_delay_ms_ && std::abs(measured - *last_measured_delay_ms_) > kDelayJumpMs) {
    anomalous = true;
    CountAnomaly("WebrtcAec.SelectedDelayJump");
  }
  last_measured_delay_ms_ = measured;
  paired_base_ms_ = static_cast<int32_t>(base);

  // A new microphone connection may be another device in another place: the canceller's
  // filter and delay belong to the old echo path, and re-learning them took it seconds
  // longer than starting afresh. Only where the frame does not follow on from a processed
  // one: there the aligner takes the module's first output (what it held from before, or a
  // fresh module's silence) from its delay line or withholds it.
  if (restart_from_ns_ && mic.alignment_ns >= *restart_from_ns_) {
    const bool after_gap = !processed_end_ns_ || !FollowsOn(*processed_end_ns_, mic.alignment_ns);
    restart_from_ns_.reset();
    if (after_gap && !CreateProcessor()) {
      FallBackToRawMic(callback);
      return true;
    }
  }
  // The canceller counts reverse frames given without capture frames between them as
  // latency of its render buffer, and while that latency lasts it keeps resetting its delay
  // search and never converges. So it gets exactly one chunk per microphone frame, the
  // newest; older ones, left over when the alignment moved forward or the microphone
  // skipped time, belong to echo that is past.
  const bool fed = FeedReference(reference_buffer_[taken - 1]);
  reference_buffer_.erase(reference_buffer_.begin(),
                          reference_buffer_.begin() + static_cast<ptrdiff_t>(taken));
  if (!fed) {
    FallBackToRawMic(callback);
    return true;
  }
  last_paired_ = Pairing{mic.alignment_ns, newest_alignment};
  skip_.reset();
  NoteReferencePresent(match_alignment);
  if (!ProcessMicFrame(mic, selected, callback)) {
    FallBackToRawMic(callback);
    return true;
  }
  if (!anomalous) anomaly_count_ = 0;
  return true;
}

// A frame without reference (a reference underrun) leaves unprocessed. Had its reference
// come, it would have taken the chunk as far after the last one fed as the frame is after
// the last paired frame; so that chunk, and those before it, are dropped when they come
// late, and the next frame takes up where this one would have left off. Otherwise the
// late chunks would go to later frames, shifting reference against microphone for the
// rest of the session, and the canceller takes long to recover from such a shift.
//
// The skip is a guess about chunks still to come, so it is bounded: it drops at most one
// chunk per frame that left raw, and ends when a chunk beyond it comes, 80 ms after
// reference flows again (a stalled loopback delivers its backlog at once), when the
// estimated delay moves, or when a stream's timestamps jump. Unbounded, a loopback whose times fall
// behind the projection (its clock resuming from before a gap, or slower than the microphone's) had
// every later chunk dropped and every microphone frame sent raw for good.
void AecCoordinator::LeaveUnpaired(const TimedFrame& mic, const AecOutputCallback& callback) {
  NoteReferenceMissing();
  CountAnomaly("WebrtcAec.ReferenceUnderrun");
  if (last_paired_ && mic.alignment_ns >= last_paired_->mic_ns) {
    const uint64_t chunk_ns = last_paired_->chunk_ns + (mic.alignment_ns - last_paired_->mic_ns);
    last_paired_ = Pairing{mic.alignment_ns, chunk_ns};
    lead_alignment_ns_ = chunk_ns;
    if (!skip_) {
      skip_ = LateChunkSkip{chunk_ns, 1, estimator_.estimate_ms(), std::nullopt};
    } else {
      skip_->through_ns = chunk_ns;
      skip_->chunks_left = std::min(skip_->chunks_left + 1, kReferenceBufferCapacity);
    }
  } else {
    lead_alignment_ns_.reset();  // the next pairing does not follow on from the last one
  }
  EmitRawMicFrame(mic.frame, callback);
}

void AecCoordinator::DropChunksOfUnpairedFrames() {
  if (!skip_) return;
  const std::optional<double> estimate = estimator_.estimate_ms();
  const bool delay_moved =
      estimate.has_value() != skip_->estimate_ms.has_value() ||
      (estimate && std::abs(*estimate - *skip_->estimate_ms) > kStabiliserConfirmBandMs);
  if (delay_moved ||
      (skip_->reference_back_ns && Now() - *skip_->reference_back_ns > kLongestMicWaitNs)) {
    skip_.reset();
    return;
  }
  while (skip_->chunks_left > 0 && !reference_buffer_.empty() &&
         reference_buffer_.front().alignment_ns <= skip_->through_ns) {
    reference_buffer_.pop_front();
    --skip_->chunks_left;
  }
  if (skip_->chunks_left == 0 || !reference_buffer_.empty()) skip_.reset();
}

// The chunk a microphone frame after the last paired one takes if the pairing stands where it
// stood: as far after the last chunk fed as the frame is after the last paired frame.
std::optional<uint64_t> AecCoordinator::ProjectedChunk(uint64_t mic_ns) const {
  if (!last_paired_ || mic_ns <= last_paired_->mic_ns) return std::nullopt;
  return last_paired_->chunk_ns + (mic_ns - last_paired_->mic_ns);
}

bool AecCoordinator::OldestChunkLeavesHeadroom(uint64_t mic_ns, int64_t base_ms) const {
  return static_cast<int64_t>(reference_buffer_.front().alignment_ns) +
             static_cast<int64_t>(kReferenceMatchToleranceNs) >=
         static_cast<int64_t>(mic_ns) - (base_ms - kLeastHeadroomMs) * 1'000'000;
}

// Whether the frame follows on from the last paired one and the oldest chunk is the one the
// pairing projects for it, within the frame's own time and the lead, leaving the headroom:
// then the frame takes that chunk whatever comes after it.
bool AecCoordinator::ContinuesAtOldestChunk(uint64_t mic_ns, int64_t base_ms,
                                            uint64_t frame_end) const {
  const std::optional<uint64_t> projected = ProjectedChunk(mic_ns);
  if (!projected || reference_buffer_.empty()) return false;
  if (!FollowsOn(last_paired_->mic_ns + FrameForm<InternalAudioFrame>::kDurationNs, mic_ns)) {
    return false;
  }
  const uint64_t front = reference_buffer_.front().alignment_ns;
  const uint64_t distance = front > *projected ? front - *projected : *projected - front;
  return distance <= kReferenceMatchToleranceNs &&
         front <= frame_end + kReferenceMatchToleranceNs &&
         OldestChunkLeavesHeadroom(mic_ns, base_ms);
}

// frame_end: the newest chunk time the microphone frame itself can take (its own time and
// the lead); a buffer that begins after it holds only later audio.
AecCoordinator::FindOutcome AecCoordinator::FindReference(uint64_t target, uint64_t frame_end,
                                                          size_t& taken) {
  if (reference_buffer_.empty()) return FindOutcome::kNone;
  if (reference_buffer_.back().alignment_ns + kReferenceMatchToleranceNs < target) {
    return FindOutcome::kBehind;
  }
  if (reference_buffer_.front().alignment_ns > frame_end + kReferenceMatchToleranceNs) {
    return FindOutcome::kAfterFrame;
  }
  size_t match = 0;
  for (size_t i = 0; i < reference_buffer_.size(); ++i) {
    if (reference_buffer_[i].alignment_ns > target + kReferenceMatchToleranceNs) break;
    match = i;
  }
  taken = match + 1;
  return FindOutcome::kFound;
}

// The time of the chunk the measured delay is taken from, as if the lead chunks had stayed
// in the buffer: the newest chunk within the match tolerance of the target among the last
// pairing's lead and the taken chunks, else the oldest taken one (the target lay
// before the buffer).
uint64_t AecCoordinator::MatchAlignment(size_t taken, uint64_t target) const {
  const uint64_t limit = target + kReferenceMatchToleranceNs;
  std::optional<uint64_t> match;
  if (lead_alignment_ns_ && *lead_alignment_ns_ <= limit) match = lead_alignment_ns_;
  for (size_t i = 0; i < taken; ++i) {
    if (reference_buffer_[i].alignment_ns > limit) break;
    match = reference_buffer_[i].alignment_ns;
  }
  return match.value_or(reference_buffer_.front().alignment_ns);
}

int32_t AecCoordinator::StabiliseDelay(int32_t measured) {
  measured = ClampDelay(measured);
  if (!selected_delay_ms_ || std::abs(measured - *selected_delay_ms_) <= kStabiliserFollowBandMs) {
    selected_delay_ms_ = measured;
    pending_delay_ms_.reset();
    pending_confirmations_ = 0;
    return measured;
  }
  if (pending_delay_ms_ && std::abs(measured - *pending_delay_ms_) <= kStabiliserConfirmBandMs) {
    if (++pending_confirmations_ < kConfirmationsBeforeStep) return *selected_delay_ms_;
    pending_confirmations_ = 0;
    const int32_t step =
        std::clamp(*pending_delay_ms_ - *selected_delay_ms_, -kLargestStepMs, kLargestStepMs);
    selected_delay_ms_ = ClampDelay(*selected_delay_ms_ + step);
    if (std::abs(*pending_delay_ms_ - *selected_delay_ms_) <= kStabiliserConfirmBandMs) {
      selected_delay_ms_ = *pending_delay_ms_;
      pending_delay_ms_.reset();
    }
    return *selected_delay_ms_;
  }
  pending_delay_ms_ = measured;
  pending_confirmations_ = 1;
  return *selected_delay_ms_;
}

void AecCoordinator::CountAnomaly(const char* operation) {
  if (++anomaly_count_ >= kAnomaliesBeforeLine) ReportAnomaly(operation);
}

void AecCoordinator::ReportAnomaly(const char* operation) {
  const uint64_t a = AudioClock();
  if (last_anomaly_report_ns_ != 0 && a >= last_anomaly_report_ns_ &&
      a - last_anomaly_report_ns_ < kAnomalyLineSpacingNs) {
    return;
  }
  last_anomaly_report_ns_ = a;
  ReportCaptureStatus(AecRecord(ErrorStage::kRuntime, ErrorReason::kTimestampError, true,
                                CaptureSource::kMic, BackendKind::kWebrtcAec, operation),
                      StatusKind::kAecDelayUnstable, {});
}

void AecCoordinator::NoteReferenceMissing() {
  present_since_ns_ = 0;
  if (reference_unavailable_) return;
  const uint64_t now = Now();
  if (missing_since_ns_ == 0) {
    missing_since_ns_ = now;
    return;
  }
  if (now - missing_since_ns_ >= kReferenceMissingNs) {
    reference_unavailable_ = true;
    ReportCaptureStatus(
        AecRecord(ErrorStage::kRuntime, ErrorReason::kNoAudioData, true, CaptureSource::kSystem,
                  BackendKind::kWebrtcAec, "WebrtcAec.Reference"),
        StatusKind::kAecReferenceUnavailable, {});
  }
}

void AecCoordinator::NoteReferencePresent(uint64_t alignment_ns) {
  latest_reference_ns_ = std::max(latest_reference_ns_, alignment_ns);
  missing_since_ns_ = 0;
  if (!reference_unavailable_) return;
  const uint64_t now = Now();
  if (present_since_ns_ == 0) {
    present_since_ns_ = now;
    return;
  }
  if (now - present_since_ns_ >= kReferencePresentNs) {
    reference_unavailable_ = false;
    present_since_ns_ = 0;
    ReportCaptureStatus(
        AecRecord(ErrorStage::kRuntime, ErrorReason::kOk, true, CaptureSource::kSystem,
                  BackendKind::kWebrtcAec, "WebrtcAec.Reference"),
        StatusKind::kAecReferenceRecovered, {});
  }
}

void AecCoordinator::EmitRawMicFrame(const InternalAudioFrame& frame,
                                     const AecOutputCallback& callback) {
  EmitMicFrame(frame, nullptr, callback);
}

void AecCoordinator::EmitMicFrame(const InternalAudioFrame& frame, const int16_t* processed,
                                  const AecOutputCallback& callback) {
  InternalAudioFrame out;
  if (!aligner_.Align(frame, processed, out)) return;
  out.source = CaptureSource::kMic;
  callback(std::move(out));
}

uint64_t AecCoordinator::TakeWithheldMicFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aligner_.TakeWithheldAfterGaps();
}

// Path choice -------------------------------------------------------------------------

bool AecCoordinator::Start() {
  if (mode_ == AecMode::kSystem) {
    enabled_.exchange(false);
    ReportCaptureStatus(
        AecRecord(ErrorStage::kStart, ErrorReason::kBackendUnavailable, false, CaptureSource::kMic,
                  BackendKind::kWindowsSystemAec, "WindowsSystemAec.Unsupported"),
        StatusKind::kAecSystemUnavailable, {});
    return false;
  }
  if (!CreateProcessor()) {
    enabled_.exchange(false);
    ReportCaptureStatus(
        AecRecord(ErrorStage::kStart, ErrorReason::kBackendUnavailable, false, CaptureSource::kMic,
                  BackendKind::kWebrtcAec, "AudioProcessingBuilder.Create"),
        StatusKind::kAecDisabled, {});
    return false;
  }
  enabled_.exchange(true);
  ReportCaptureStatus(AecRecord(ErrorStage::kStart, ErrorReason::kOk, true, CaptureSource::kMic,
                                BackendKind::kWebrtcAec, "WebrtcAec.Start"),
                      StatusKind::kAecEnabled, {});
  return true;
}

// Processing stage ----------------------------------------------------------------------

bool AecCoordinator::CreateProcessor() {
  processor_ready_ = processor_ && processor_->Create();
  if (!processor_ready_) return false;
  processor_->ApplyConfig();
  return true;
}

bool AecCoordinator::FeedReference(const TimedFrame& chunk) {
  if (!processor_ready_) return false;
  scratch_ = chunk.frame.samples;
  return processor_->ProcessReverseStream(scratch_.data(), scratch_.data()) == kApmNoError;
}

bool AecCoordinator::ProcessMicFrame(const TimedFrame& mic, int32_t selected_delay_ms,
                                     const AecOutputCallback& callback) {
  if (!processor_ready_) return false;
  const int delay_result = processor_->set_stream_delay_ms(selected_delay_ms);
  if (delay_result != kApmNoError && delay_result != kApmBadStreamParameterWarning) return false;
  output_.fill(0);
  if (processor_->ProcessStream(mic.frame.samples.data(), output_.data()) != kApmNoError) {
    return false;
  }
  // Frames processed before the library has converged go out too: still closer to the near
  // voice than the raw microphone, and never a hole in the user's words.
  EmitMicFrame(mic.frame, output_.data(), callback);
  processed_end_ns_ = mic.alignment_ns + FrameForm<InternalAudioFrame>::kDurationNs;
  ReportStats();
  return true;
}

void AecCoordinator::FallBackToRawMic(const AecOutputCallback& callback) {
  raw_passthrough_ = true;
  if (!fallback_reported_) {
    fallback_reported_ = true;
    ReportCaptureStatus(
        AecRecord(ErrorStage::kRuntime, ErrorReason::kInternalStateError, true, CaptureSource::kMic,
                  BackendKind::kWebrtcAec, "WebrtcAec.Process"),
        StatusKind::kAecFallbackToRawMic, {});
  }
  FlushMicQueueRaw(callback);
}

void AecCoordinator::ReportStats() {
  const uint64_t a = AudioClock();
  if (last_stats_report_ns_ != 0 && a >= last_stats_report_ns_ &&
      a - last_stats_report_ns_ < kStatsLineSpacingNs) {
    return;
  }
  last_stats_report_ns_ = a;
  ReportCaptureStatus(AecRecord(ErrorStage::kRuntime, ErrorReason::kOk, true, CaptureSource::kMic,
                                BackendKind::kWebrtcAec, "WebrtcAec.Stats"),
                      StatusKind::kAecEnabled, {});
}

}  // namespace loopcap
