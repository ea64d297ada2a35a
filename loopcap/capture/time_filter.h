// The capture time of every sample of one connection, filtered: a second-order delay-locked
// loop (F. Adriaensen, "Using a DLL to filter time", 2005; JACK and PipeWire use one) over
// the pairs (samples so far, device capture time) of every packet. The device times jitter
// by a millisecond or more (a sound server's latency estimates wander, a packet is read a
// little late); the loop follows their line, so consecutive frames of a continuous stream
// are one filtered period apart, the period following the device clock's rate against the
// monotonic clock, and never jump.
//
// A jump is left only where audio was lost: a device time far ahead of the line, and still
// there 100 ms of audio later, or ahead by 100 ms or more at once (a device that delivered
// nothing for a while). Then the line starts again there. A late burst (under Wine a
// packet's time is when Wine handed it over: a stalled thread's backlog comes 10-30 ms late,
// then later packets catch up) is jitter and moves nothing; smaller offsets, however long
// they last, are followed by the loop (packet positions under Wine wander by several
// milliseconds for seconds).
#pragma once

#include <cstdint>
#include <optional>

namespace loopcap {

class TimeFilter {
 public:
  // A device time this far ahead of the line for at least kAheadConfirmNs of audio, or
  // that far ahead at once, is audio lost (the line restarts at the time that shows it).
  static constexpr int64_t kLossNs = 15'000'000;
  static constexpr int64_t kAheadConfirmNs = 100'000'000;
  // Behind the line by kLossNs or more: no capture time can be that early in a continuous
  // stream; such a time is ignored, and the line restarts only when they keep coming.
  static constexpr int kBehindMeasurements = 50;
  // The loop's bandwidth: wide while it settles, then narrow, so the line is found within a
  // few hundred milliseconds and jitter then moves it by microseconds.
  static constexpr double kSettlingBandwidthHz = 0.5;
  static constexpr double kBandwidthHz = 0.1;
  static constexpr uint64_t kSettlingNs = 2'000'000'000;
  // How far the measured rate may stray from the nominal one.
  static constexpr double kLargestRateError = 0.005;

  // For a new connection: nothing measured yet.
  void Reset(double nominal_ns_per_sample);

  // Sample `index` (counted from the connection's first) was captured at device_ts, as far
  // as the device says. Returns the nanoseconds the line moved ahead at a restart for lost
  // audio (0 when there was none).
  uint64_t Update(uint64_t index, uint64_t device_ts);

  bool anchored() const { return anchored_; }
  // The filtered capture time of sample `index` (anchored() only).
  uint64_t TimeOf(uint64_t index) const;
  // Nanoseconds per sample on the line.
  double ns_per_sample() const { return ns_per_sample_; }

 private:
  void Restart(uint64_t index, uint64_t device_ts);

  bool anchored_ = false;
  double nominal_ns_per_sample_ = 0;
  double ns_per_sample_ = 0;
  uint64_t origin_index_ = 0;
  uint64_t origin_ts_ = 0;
  double origin_fraction_ns_ = 0;  // the line's time at origin_index_ is origin_ts_ + this
  uint64_t settled_after_index_ = 0;
  int behind_ = 0;
  std::optional<uint64_t> ahead_since_index_;  // first of the measurements kLossNs ahead
};

}  // namespace loopcap
