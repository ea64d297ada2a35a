// The AecCoordinator removes the loudspeakers' echo from the microphone: it takes the system
// stream as echo reference and the microphone stream, pairs every microphone frame with the
// reference audio of its time (delay estimated from the loudness envelopes of both streams
// and smoothed), feeds both to WebRTC's echo canceller, and hands every microphone frame back
// exactly once, processed or raw. One lock is held for the whole of every entry point.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "aec/aec_mode.h"
#include "aec/delay_estimator.h"
#include "aec/lag_aligner.h"
#include "aec/reference_rate_matcher.h"
#include "capture/frames.h"
#include "diag/diagnostic.h"
#include "ports/audio_processing_port.h"
#include "ports/clock_port.h"

namespace loopcap {

struct AecConfig {
  AecMode mode = AecMode::kAuto;
  int32_t delay_hint_ms = 200;
};

using AecOutputCallback = std::function<void(InternalAudioFrame frame)>;

// The constants of the alignment.
inline constexpr size_t kReferenceBufferCapacity = 80;
inline constexpr size_t kMicQueueCapacity = 50;
inline constexpr double kConfidenceToUseEstimate = 0.5;
inline constexpr uint64_t kReferenceMatchToleranceNs = 5'000'000;
// WebRTC's canceller models only echo whose reference it was given before the capture
// frame: fed the matching chunk last it removes 4-14 dB, one chunk further 57 dB. So a
// microphone frame takes the chunk after its match too, waiting for it like for the match,
// except where the pairing stays at an older chunk anyway (ContinuesAtOldestChunk).
// The two streams' frames fall at any offset, so the reference fed runs 5-15 ms past the
// frame's end. Less would cost more than latency: a speech echo 1.7-2.5 ms after its
// reference made AEC3 lose its model after about 4 s (4-8 dB removed), where from 2.7 ms
// on it removed 50-67 dB.
inline constexpr uint64_t kReferenceLeadNs = 10'000'000;
// The delay estimate follows loudness envelopes in 10 ms steps, and a reverberant room pulls
// it late by 10-20 ms; reference fed that late leaves the canceller's model without the echo's
// start (4.5 dB removed where the room's 120 ms path was estimated at 130). So the pairing
// feeds reference this much earlier than the estimate (the canceller finds the rest of the
// delay itself, as it does for the whole of it when both streams start together), and
// moves it only when the next chunk would leave less than kLeastHeadroomMs.
inline constexpr int64_t kAlignmentHeadroomMs = 60;
inline constexpr int64_t kLeastHeadroomMs = 20;
inline constexpr int64_t kLongestMicWaitMs = 80;
inline constexpr uint64_t kLongestMicWaitNs = 80'000'000;
inline constexpr int32_t kDelayJumpMs = 120;
inline constexpr int32_t kStabiliserFollowBandMs = 60;
inline constexpr int32_t kStabiliserConfirmBandMs = 20;
inline constexpr int32_t kConfirmationsBeforeStep = 3;
inline constexpr int32_t kLargestStepMs = 20;
inline constexpr int32_t kAnomaliesBeforeLine = 3;
inline constexpr uint64_t kAnomalyLineSpacingNs = 1'000'000'000;
inline constexpr uint64_t kReferenceMissingNs = 500'000'000;
inline constexpr uint64_t kReferencePresentNs = 500'000'000;
inline constexpr uint64_t kStatsLineSpacingNs = 5'000'000'000;

class AecCoordinator {
 public:
  AecCoordinator(const AecConfig& config, std::unique_ptr<AudioProcessingPort> processor,
                 PerformanceCounterPort& clock);
  ~AecCoordinator();
  AecCoordinator(const AecCoordinator&) = delete;
  AecCoordinator& operator=(const AecCoordinator&) = delete;

  // Chooses the path and prints its line; true when echo cancellation runs.
  bool Start();

  void OnReferenceFrame(const InternalAudioFrame& frame, const AecOutputCallback& callback);
  void OnMicFrame(const InternalAudioFrame& frame, const AecOutputCallback& callback);
  // Sends every waiting microphone frame out unprocessed; the caller holds lock().
  void FlushMicQueueRaw(const AecOutputCallback& callback);
  // Microphone frames withheld after gaps since the last call (see LagAligner).
  uint64_t TakeWithheldMicFrames();

  std::mutex& lock() { return mutex_; }

  // State the tests look at.
  std::optional<double> estimated_delay_ms() const { return estimator_.estimate_ms(); }
  double estimate_confidence() const { return estimator_.confidence(); }
  std::optional<int32_t> selected_delay_ms() const { return selected_delay_ms_; }
  size_t reference_buffered() const { return reference_buffer_.size(); }
  size_t mic_queued() const { return mic_queue_.size(); }
  bool raw_passthrough() const { return raw_passthrough_; }
  int32_t anomaly_count() const { return anomaly_count_; }

  // The stabiliser on its own (the lock is not taken).
  int32_t StabiliseDelay(int32_t measured);

 private:
  struct TimedFrame {
    InternalAudioFrame frame;
    uint64_t alignment_ns = 0;
    uint64_t arrival_ns = 0;
    uint64_t sequence = 0;
  };
  enum class FindOutcome { kNone, kBehind, kAfterFrame, kFound };

  uint64_t Now() { return MonotonicNowNs(clock_); }
  static uint64_t AlignmentTime(const InternalAudioFrame& frame);
  TimedFrame MakeTimed(const InternalAudioFrame& frame, uint64_t& sequence);
  uint64_t AudioClock() const;
  int64_t WaitedMs(const TimedFrame& frame);

  // Alignment.
  void DrainMicQueue(const AecOutputCallback& callback);
  bool ProcessOldestMicFrame(const TimedFrame& mic, const AecOutputCallback& callback);
  FindOutcome FindReference(uint64_t target, uint64_t frame_end, size_t& taken);
  std::optional<uint64_t> ProjectedChunk(uint64_t mic_ns) const;
  bool OldestChunkLeavesHeadroom(uint64_t mic_ns, int64_t base_ms) const;
  bool ContinuesAtOldestChunk(uint64_t mic_ns, int64_t base_ms, uint64_t frame_end) const;
  uint64_t MatchAlignment(size_t taken, uint64_t target) const;
  void LeaveUnpaired(const TimedFrame& mic, const AecOutputCallback& callback);
  void DropChunksOfUnpairedFrames();
  void CountAnomaly(const char* operation);
  void ReportAnomaly(const char* operation);
  void NoteReferenceMissing();
  void NoteReferencePresent(uint64_t alignment_ns);
  void EmitRawMicFrame(const InternalAudioFrame& frame, const AecOutputCallback& callback);
  void EmitMicFrame(const InternalAudioFrame& frame, const int16_t* processed,
                    const AecOutputCallback& callback);

  // Processing stage.
  bool CreateProcessor();
  bool FeedReference(const TimedFrame& chunk);
  bool ProcessMicFrame(const TimedFrame& mic, int32_t selected_delay_ms,
                       const AecOutputCallback& callback);
  void FallBackToRawMic(const AecOutputCallback& callback);
  void ReportStats();

  std::mutex mutex_;
  PerformanceCounterPort& clock_;
  const AecMode mode_;
  std::atomic<bool> enabled_{false};

  std::deque<TimedFrame> reference_buffer_;
  std::deque<TimedFrame> mic_queue_;
  DelayEstimator estimator_;
  ReferenceRateMatcher rate_matcher_;
  std::vector<InternalAudioFrame> matched_;
  const int32_t delay_hint_ms_;
  std::optional<int32_t> last_measured_delay_ms_;
  // The delay the last pairing was made for: the pairing stays there while the estimate is
  // not trusted.
  std::optional<int32_t> paired_base_ms_;
  std::optional<int32_t> selected_delay_ms_;
  std::optional<int32_t> pending_delay_ms_;
  int32_t pending_confirmations_ = 0;
  int32_t anomaly_count_ = 0;
  uint64_t last_anomaly_report_ns_ = 0;
  uint64_t latest_reference_ns_ = 0;
  bool reference_unavailable_ = false;
  uint64_t missing_since_ns_ = 0;
  uint64_t present_since_ns_ = 0;
  uint64_t reference_sequence_ = 0;
  uint64_t mic_sequence_ = 0;
  // The chunk the last pairing took beyond its match; the next frame may match it.
  std::optional<uint64_t> lead_alignment_ns_;
  // The last microphone frame dealt with and the chunk fed for it (for a frame that left
  // unpaired, the chunk it would have taken), and the chunks to drop as belonging to
  // frames that left unpaired.
  struct Pairing {
    uint64_t mic_ns;
    uint64_t chunk_ns;
  };
  std::optional<Pairing> last_paired_;
  struct LateChunkSkip {
    uint64_t through_ns;
    size_t chunks_left;
    std::optional<double> estimate_ms;          // the estimated delay it was projected with
    std::optional<uint64_t> reference_back_ns;  // when reference came again
  };
  std::optional<LateChunkSkip> skip_;

  // The first frame of the microphone's newest connection, until the module restarts for it;
  // and where the last processed frame ended.
  std::optional<uint64_t> restart_from_ns_;
  std::optional<uint64_t> processed_end_ns_;
  std::unique_ptr<AudioProcessingPort> processor_;
  // Every microphone frame leaves through it, processed or raw, so both are on one time line.
  LagAligner aligner_;
  bool processor_ready_ = false;
  bool fallback_reported_ = false;
  bool raw_passthrough_ = false;
  uint64_t last_stats_report_ns_ = 0;
  std::array<int16_t, kInternalFrameSamples> scratch_{};
  std::array<int16_t, kInternalFrameSamples> output_{};
};

}  // namespace loopcap
