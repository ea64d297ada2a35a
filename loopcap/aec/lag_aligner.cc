#include "aec/lag_aligner.h"

#include <algorithm>

namespace loopcap {

LagAligner::LagAligner(size_t lag_samples)
    : lag_(lag_samples),
      lag_ns_(lag_samples * 1'000'000'000 / kInternalSampleRate),
      line_(lag_samples, 0) {}

// A stretch is audio without a gap: the stamps follow on within the output's join tolerance
// and no new connection began.
bool LagAligner::StartsStretch(const InternalAudioFrame& in) const {
  if (!next_ns_ || in.timing.connection_start) return true;
  if (in.timestamp_ns == 0 || *next_ns_ == 0) return false;  // no times to go by
  const uint64_t expected = *next_ns_;
  return in.timestamp_ns + kFrameJoinToleranceNs < expected ||
         in.timestamp_ns > expected + kFrameJoinToleranceNs;
}

bool LagAligner::Align(const InternalAudioFrame& in, const int16_t* processed,
                       InternalAudioFrame& out) {
  if (StartsStretch(in)) {
    // The last `lag_` samples of the stretch that ended are never delivered, and nor are the
    // first of this one up to the first whole frame: together the frames withheld here.
    first_stretch_ = !next_ns_.has_value();
    stretch_samples_ = 0;
    processed_from_.reset();
  }
  next_ns_ =
      in.timestamp_ns == 0 ? 0 : in.timestamp_ns + FrameForm<InternalAudioFrame>::kDurationNs;

  const uint64_t base = stretch_samples_;
  if (processed) {
    if (!processed_from_) processed_from_ = base;
  } else {
    processed_from_.reset();
  }
  const bool whole = base >= lag_;
  if (whole) {
    out = in;
    out.timestamp_ns = in.timestamp_ns > lag_ns_ ? in.timestamp_ns - lag_ns_ : 0;
    // Output sample j holds the input of stretch sample base - lag + j.
    for (size_t j = 0; j < kInternalFrameSamples; ++j) {
      const uint64_t at = base - lag_ + j;
      if (processed && at >= *processed_from_) {
        out.samples[j] = processed[j];
      } else if (at < base) {
        out.samples[j] = line_[static_cast<size_t>(at - (base - lag_))];
      } else {
        out.samples[j] = in.samples[static_cast<size_t>(at - base)];
      }
    }
  } else if (!first_stretch_) {
    ++withheld_after_gaps_;
  }

  if (lag_ > 0) {
    if (lag_ <= kInternalFrameSamples) {
      std::copy(in.samples.end() - static_cast<ptrdiff_t>(lag_), in.samples.end(), line_.begin());
    } else {
      std::copy(line_.begin() + kInternalFrameSamples, line_.end(), line_.begin());
      std::copy(in.samples.begin(), in.samples.end(),
                line_.end() - static_cast<ptrdiff_t>(kInternalFrameSamples));
    }
  }
  stretch_samples_ += kInternalFrameSamples;
  return whole;
}

uint64_t LagAligner::TakeWithheldAfterGaps() {
  const uint64_t taken = withheld_after_gaps_;
  withheld_after_gaps_ = 0;
  return taken;
}

}  // namespace loopcap
