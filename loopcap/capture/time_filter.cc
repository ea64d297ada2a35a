#include "capture/time_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace loopcap {

void TimeFilter::Reset(double nominal_ns_per_sample) {
  *this = TimeFilter{};
  nominal_ns_per_sample_ = nominal_ns_per_sample;
  ns_per_sample_ = nominal_ns_per_sample;
}

void TimeFilter::Restart(uint64_t index, uint64_t device_ts) {
  anchored_ = true;
  origin_index_ = index;
  origin_ts_ = device_ts;
  origin_fraction_ns_ = 0;
  behind_ = 0;
  ahead_since_index_.reset();
  settled_after_index_ =
      index + static_cast<uint64_t>(static_cast<double>(kSettlingNs) / nominal_ns_per_sample_);
}

uint64_t TimeFilter::TimeOf(uint64_t index) const {
  // Samples before the origin (a frame that began before the latest measurement) lie on the
  // same line, behind it.
  const double offset = index >= origin_index_
                            ? static_cast<double>(index - origin_index_) * ns_per_sample_
                            : -static_cast<double>(origin_index_ - index) * ns_per_sample_;
  const double at = origin_fraction_ns_ + offset;
  if (at < 0 && static_cast<uint64_t>(-at) > origin_ts_) return 0;
  return at < 0 ? origin_ts_ - static_cast<uint64_t>(std::llround(-at))
                : origin_ts_ + static_cast<uint64_t>(std::llround(at));
}

uint64_t TimeFilter::Update(uint64_t index, uint64_t device_ts) {
  if (!anchored_) {
    Restart(index, device_ts);
    return 0;
  }
  if (index <= origin_index_) return 0;  // nothing new to learn from
  const uint64_t predicted = TimeOf(index);
  // Two's complement: negative when the device time is behind the line.
  const auto error = static_cast<int64_t>(device_ts - predicted);
  if (error >= kLossNs) {
    if (!ahead_since_index_) ahead_since_index_ = index;
    const double ahead_for_ns =
        static_cast<double>(index - *ahead_since_index_) * nominal_ns_per_sample_;
    if (error < kAheadConfirmNs && ahead_for_ns < static_cast<double>(kAheadConfirmNs)) {
      return 0;  // jitter so far
    }
    Restart(index, device_ts);
    return static_cast<uint64_t>(error);
  }
  ahead_since_index_.reset();
  if (error <= -kLossNs) {
    if (++behind_ >= kBehindMeasurements) Restart(index, device_ts);
    return 0;
  }
  behind_ = 0;

  // The loop, with its gains for the time this measurement covers (measurements come at
  // whatever spacing the device delivers packets).
  const uint64_t span = index - origin_index_;
  const double bandwidth = index < settled_after_index_ ? kSettlingBandwidthHz : kBandwidthHz;
  const double omega =
      2 * std::numbers::pi * bandwidth * (static_cast<double>(span) * ns_per_sample_ * 1e-9);
  const double b = std::min(std::numbers::sqrt2 * omega, 0.5);
  const double c = std::min(omega * omega, 0.25);
  const double e = static_cast<double>(error);
  const double moved = origin_fraction_ns_ + static_cast<double>(span) * ns_per_sample_ + b * e;
  // Keep the origin a whole nanosecond and the rest as a fraction, so nothing is lost to
  // rounding however long the stream runs.
  const double whole = std::floor(moved);
  origin_ts_ = whole < 0 ? origin_ts_ - static_cast<uint64_t>(-whole)
                         : origin_ts_ + static_cast<uint64_t>(whole);
  origin_fraction_ns_ = moved - whole;
  origin_index_ = index;
  ns_per_sample_ += c * e / static_cast<double>(span);
  ns_per_sample_ = std::clamp(ns_per_sample_, nominal_ns_per_sample_ * (1 - kLargestRateError),
                              nominal_ns_per_sample_ * (1 + kLargestRateError));
  return 0;
}

}  // namespace loopcap
