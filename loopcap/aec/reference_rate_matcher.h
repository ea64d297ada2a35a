// The loopback and the microphone run on two crystals, commonly up to 100 ppm apart. The
// echo canceller's filter models the echo sample by sample, so a reference that gains or
// loses 4.8 samples a second against the microphone smears it: measured, 100 ppm took the
// canceller from 60 dB to 20-45 dB. So the reference is resampled to the microphone's rate
// before it is paired: both rates are measured against the common clock of the frames'
// device times, and a windowed-sinc interpolator turns the loopback's samples into
// microphone-rate frames stamped on the same clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frames.h"

namespace loopcap {

// Largest rate difference believed; beyond it the timestamps are wrong, not the crystals.
inline constexpr double kLargestRateOffsetPpm = 5000;
// A loopback frame arriving this much later after its time than the earliest ever did
// carries a time from before a gap (its clock resumed where it stopped).
inline constexpr int64_t kStaleTimeNs = 300'000'000;
// ... and keeps arriving so for this long (a stall's backlog drains at once).
inline constexpr uint64_t kStaleConfirmNs = 500'000'000;
// Seconds of a stream's times before its rate is trusted.
inline constexpr double kRateSettleSeconds = 2.0;

// A stream's true sample rate from its frames' times: the pooled least-squares slope of
// samples against time over every run of frames without a gap since its connection began.
// A new connection may be another device, so what the old one measured is forgotten.
class StreamRate {
 public:
  // A frame of `samples` samples stamped `time_ns`; a frame that does not follow on from
  // the one before (a gap or flagged discontinuity) starts a new run, and the first frame
  // of a connection a new measurement.
  // True when the frame starts a new run.
  bool Add(uint64_t time_ns, size_t samples, bool discontinuity, bool connection_start = false);
  // Samples per second, or none until the runs span kRateSettleSeconds.
  std::optional<double> rate() const;
  // The time of sample `offset` after the first of the current run, on the fitted line.
  uint64_t TimeOf(double offset) const;

 private:
  struct Sums {
    double n = 0, t = 0, s = 0, tt = 0, ts = 0;
    double Stt() const { return tt - t * t / n; }
    double Sts() const { return ts - t * s / n; }
  };
  std::optional<uint64_t> run_start_ns_;
  uint64_t expected_ns_ = 0;
  double run_samples_ = 0;
  Sums run_;
  double closed_stt_ = 0, closed_sts_ = 0;
};

class ReferenceRateMatcher {
 public:
  ReferenceRateMatcher();

  void NoteMicFrame(const InternalAudioFrame& frame, uint64_t time_ns);
  // Appends the microphone-rate frames that the loopback frame completes (usually one).
  // `arrival_ns` is when the frame reached the coordinator, on the clock of the times.
  void Push(const InternalAudioFrame& frame, uint64_t time_ns, uint64_t arrival_ns,
            std::vector<InternalAudioFrame>& out);

  // Output samples per input sample.
  double ratio() const { return ratio_; }

 private:
  void StartRun();
  void Trim();

  // Added to the loopback's times since they fell behind the arrival clock, and the
  // smallest lag of arrival behind (corrected) time seen.
  int64_t time_offset_ns_ = 0;
  std::optional<int64_t> lag_floor_ns_;
  std::optional<uint64_t> late_since_ns_;  // arrival of the first frame of a late spell

  StreamRate loopback_rate_;
  StreamRate mic_rate_;
  double ratio_ = 1;
  // Input samples of the current run from index `first_index_` on (negative: the silence
  // before the run).
  std::vector<float> input_;
  int64_t first_index_ = 0;
  size_t received_ = 0;
  // Input position of the next output sample, in samples of the run (may start negative).
  double position_ = 0;
  bool resampling_ = false;
  InternalAudioFrame pending_;
  size_t pending_count_ = 0;
  double pending_start_ = 0;
};

}  // namespace loopcap
