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
  if (!started_ || in.timing.connection_start) return true;
  if (in.timestamp_ns == 0 || next_ns_ == 0) return false;  // no times to go by
  return !FollowsOn(next_ns_, in.timestamp_ns);
}

bool LagAligner::Align(const InternalAudioFrame& in, const int16_t* processed,
                       InternalAudioFrame& out) {
  if (StartsStretch(in)) {
    // The last `lag_` samples of the stretch that ended are never delivered, and nor are the
    // first of this one up to the first whole frame: together the frames withheld here.
    first_stretch_ = !started_;
    started_ = true;
    stretch_samples_ = 0;
    processed_from_.reset();
  }
  next_ns_ =
      in.timestamp_ns == 0 ? 0 : in.timestamp_ns + FrameForm<InternalAudioFrame>::kDurationNs;

  const uint64_t base = stretch_samples_;
  if (!processed) {
    processed_from_.reset();
  } else if (!processed_from_) {
    processed_from_ = base;
  }
  const bool whole = base >= lag_;
  if (whole) {
    out = in;
    out.timestamp_ns = in.timestamp_ns > lag_ns_ ? in.timestamp_ns - lag_ns_ : 0;
    // Output sample j holds the input of stretch sample base - lag + j: the delay line's
    // samples, then this frame's...
    const size_t from_line = std::min(lag_, kInternalFrameSamples);
    std::copy_n(line_.begin(), from_line, out.samples.begin());
    std::copy_n(in.samples.begin(), kInternalFrameSamples - from_line,
                out.samples.begin() + static_cast<ptrdiff_t>(from_line));
    // ...or the module's, from where it had been given the audio on.
    if (processed) {
      const uint64_t first = base - lag_;
      const size_t stale = static_cast<size_t>(std::min<uint64_t>(
          *processed_from_ > first ? *processed_from_ - first : 0, kInternalFrameSamples));
      std::copy(processed + stale, processed + kInternalFrameSamples,
                out.samples.begin() + static_cast<ptrdiff_t>(stale));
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
