#include "aec/reference_rate_matcher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "capture/filter_math.h"

namespace loopcap {
namespace {

constexpr double kNominalRate = kInternalSampleRate;
// A frame more than this off the time its predecessor predicts starts a new run.
constexpr double kGapSeconds = 0.005;
// Closer to 1 than this the two streams share a clock (one device, or one test clock), and
// the reference passes through untouched.
constexpr double kSameClock = 1e-6;

// Windowed-sinc interpolation: 32 taps, a Kaiser window (beta 8, sidelobes near -80 dB), a
// cutoff at 95% of the Nyquist frequency, and 4096 tabulated fractional phases, the nearest
// one taken: off by at most 1/8192 of a sample, which is -72 dB at 16 kHz. A drift of 100
// ppm moves through the table slowly, so the rows in use stay in cache.
constexpr int kHalfTaps = 16;
constexpr int kTaps = 2 * kHalfTaps;
constexpr int kPhases = 4096;
// Half a megabyte: on the heap, never on a capture thread's stack.
using KernelTable = std::vector<std::array<float, kTaps>>;

// Row f holds the weights of input samples floor(p) - 15 .. floor(p) + 16 for an output at
// p = floor(p) + f / kPhases, each row normalised to unit gain at DC.
const KernelTable& Kernel() {
  static const KernelTable table = [] {
    KernelTable rows(kPhases + 1);
    constexpr double kCutoff = 0.95, kBeta = 8;
    for (int phase = 0; phase <= kPhases; ++phase) {
      const double fraction = static_cast<double>(phase) / kPhases;
      double sum = 0;
      std::array<double, kTaps> weights{};
      for (int j = 0; j < kTaps; ++j) {
        const double u = (j - (kHalfTaps - 1)) - fraction;
        const double x = kCutoff * std::numbers::pi * u;
        const double sinc = u == 0 ? 1.0 : std::sin(x) / x;
        const double r = u / kHalfTaps;
        const double window = std::abs(r) >= 1 ? 0 : BesselI0(kBeta * std::sqrt(1 - r * r));
        weights[static_cast<size_t>(j)] = sinc * window;
        sum += weights[static_cast<size_t>(j)];
      }
      for (int j = 0; j < kTaps; ++j) {
        rows[static_cast<size_t>(phase)][static_cast<size_t>(j)] =
            static_cast<float>(weights[static_cast<size_t>(j)] / sum);
      }
    }
    return rows;
  }();
  return table;
}

}  // namespace

bool StreamRate::Add(uint64_t time_ns, size_t samples, bool discontinuity, bool connection_start) {
  const double off_s =
      std::abs(static_cast<double>(time_ns) - static_cast<double>(expected_ns_)) * 1e-9;
  const bool new_run = !run_start_ns_ || discontinuity || connection_start ||
                       time_ns < *run_start_ns_ || off_s > kGapSeconds;
  if (connection_start) {
    closed_stt_ = closed_sts_ = 0;
    run_ = {};
  }
  if (new_run) {
    if (run_.n >= 2) {
      closed_stt_ += run_.Stt();
      closed_sts_ += run_.Sts();
    }
    run_start_ns_ = time_ns;
    run_samples_ = 0;
    run_ = {};
  }
  const double t = static_cast<double>(time_ns - *run_start_ns_) * 1e-9;
  run_.n += 1;
  run_.t += t;
  run_.s += run_samples_;
  run_.tt += t * t;
  run_.ts += t * run_samples_;
  run_samples_ += static_cast<double>(samples);
  expected_ns_ = time_ns + static_cast<uint64_t>(static_cast<double>(samples) / kNominalRate * 1e9);
  return new_run;
}

std::optional<double> StreamRate::rate() const {
  const double stt = closed_stt_ + (run_.n >= 2 ? run_.Stt() : 0);
  // A run of T seconds of evenly spaced frames gives Stt = n·T²/12; 100 frames a second.
  const double settled = 100 * kRateSettleSeconds * kRateSettleSeconds * kRateSettleSeconds / 12;
  if (stt < settled) return std::nullopt;
  const double sts = closed_sts_ + (run_.n >= 2 ? run_.Sts() : 0);
  const double rate = sts / stt;
  if (std::abs(rate / kNominalRate - 1) * 1e6 > kLargestRateOffsetPpm) return std::nullopt;
  return rate;
}

uint64_t StreamRate::TimeOf(double offset) const {
  const double rate = this->rate().value_or(kNominalRate);
  double seconds = offset / rate;
  if (run_.n >= 2) seconds = run_.t / run_.n + (offset - run_.s / run_.n) / rate;
  const double ns = static_cast<double>(run_start_ns_.value_or(0)) + seconds * 1e9;
  return ns > 0 ? static_cast<uint64_t>(std::llround(ns)) : 0;
}

ReferenceRateMatcher::ReferenceRateMatcher() { Kernel(); }

void ReferenceRateMatcher::NoteMicFrame(const InternalAudioFrame& frame, uint64_t time_ns) {
  mic_rate_.Add(time_ns, kInternalFrameSamples,
                frame.timing.discontinuity || frame.timing.timestamp_error,
                frame.timing.connection_start);
}

void ReferenceRateMatcher::StartRun() {
  // Silence before the run's first sample, so the interpolator never looks outside input_.
  input_.assign(kTaps, 0.0f);
  first_index_ = -kTaps;
  received_ = 0;
  pending_count_ = 0;
  resampling_ = false;
  // Resampled from its start, a run is read kHalfTaps samples behind, so that every frame
  // completes an output frame at once.
  position_ = -kHalfTaps;
}

void ReferenceRateMatcher::Push(const InternalAudioFrame& frame, uint64_t raw_time_ns,
                                uint64_t arrival_ns, std::vector<InternalAudioFrame>& out) {
  bool discontinuity = frame.timing.discontinuity || frame.timing.timestamp_error;
  if (frame.timing.connection_start) {
    // A new connection's times are its own: nothing stale to correct, no lag to compare.
    time_offset_ns_ = 0;
    lag_floor_ns_.reset();
    late_since_ns_.reset();
  }
  // Frames come some milliseconds after their time, the backlog of a stall later, but a
  // backlog comes at once and the lag shrinks back as it drains. A loopback whose times
  // resume from before a gap has its frames keep arriving that much later for good; once
  // that has lasted kStaleConfirmNs, its times restart from when the frame came.
  int64_t lag =
      static_cast<int64_t>(arrival_ns) - (static_cast<int64_t>(raw_time_ns) + time_offset_ns_);
  if (lag_floor_ns_ && time_offset_ns_ > 0 && *lag_floor_ns_ - lag > kStaleTimeNs) {
    // Corrected times further ahead of the frames' arrival than the correction left them:
    // the loopback's times have come back to the true time. Kept, the correction would put
    // its audio ahead of the microphone's for good (every microphone frame then finds only
    // later reference and goes out unprocessed until a reconnection).
    const int64_t back = std::min(time_offset_ns_, *lag_floor_ns_ - lag);
    time_offset_ns_ -= back;
    lag += back;
    late_since_ns_.reset();
    discontinuity = true;
  } else if (lag_floor_ns_ && lag - *lag_floor_ns_ > kStaleTimeNs) {
    if (!late_since_ns_) late_since_ns_ = arrival_ns;
    if (arrival_ns - *late_since_ns_ >= kStaleConfirmNs) {
      time_offset_ns_ += lag - *lag_floor_ns_;
      late_since_ns_.reset();
      discontinuity = true;
    }
  } else {
    late_since_ns_.reset();
    // While a correction holds, the floor stays where it put the frames, so that times
    // coming back show against it even when they come back a little at a time.
    if (!lag_floor_ns_ || (lag < *lag_floor_ns_ && time_offset_ns_ == 0)) lag_floor_ns_ = lag;
  }
  const uint64_t time_ns =
      static_cast<uint64_t>(static_cast<int64_t>(raw_time_ns) + time_offset_ns_);
  if (loopback_rate_.Add(time_ns, kInternalFrameSamples, discontinuity,
                         frame.timing.connection_start)) {
    StartRun();
  }
  for (const int16_t sample : frame.samples) input_.push_back(static_cast<float>(sample));
  received_ += kInternalFrameSamples;

  const std::optional<double> loopback = loopback_rate_.rate();
  const std::optional<double> mic = mic_rate_.rate();
  ratio_ = loopback && mic ? *mic / *loopback : 1.0;
  if (!resampling_ && std::abs(ratio_ - 1) < kSameClock) {
    // Passed through, the run goes on where the last sample left it.
    out.push_back(frame);
    out.back().timestamp_ns = time_ns;
    out.back().timing.qpc_ns = time_ns;
    out.back().timing.has_qpc = true;
    position_ = static_cast<double>(received_);
    Trim();
    return;
  }
  if (!resampling_) {
    // A run that turns resampled is read kHalfTaps samples behind from this frame on, as
    // if resampled from its start: its last 16 samples go to the canceller twice, once,
    // rather than every later frame waiting 10 ms for the interpolator's look-ahead.
    resampling_ = true;
    pending_count_ = 0;
    position_ = static_cast<double>(received_ - kInternalFrameSamples) - kHalfTaps;
  }

  const KernelTable& kernel = Kernel();
  const double step = 1 / ratio_;
  // Whole and fractional parts kept apart: floor and lround are library calls, and this
  // loop runs 48000 times a second.
  auto whole = static_cast<int64_t>(std::floor(position_));
  double fraction = position_ - static_cast<double>(whole);
  const auto step_whole = static_cast<int64_t>(std::floor(step));
  const double step_fraction = step - static_cast<double>(step_whole);
  while (whole + kHalfTaps < static_cast<int64_t>(received_)) {
    const auto phase = static_cast<size_t>(fraction * kPhases + 0.5);
    const float* weights = kernel[phase].data();
    const float* x = input_.data() + (whole - (kHalfTaps - 1) - first_index_);
    Float4 sum{};
    for (int j = 0; j < kTaps; j += 4) sum += Load4(weights + j) * Load4(x + j);
    const float value = Sum4(sum);
    if (pending_count_ == 0) pending_start_ = static_cast<double>(whole) + fraction;
    const float clamped = std::clamp(value, -32768.0f, 32767.0f);
    pending_.samples[pending_count_++] =
        static_cast<int16_t>(clamped + (clamped >= 0 ? 0.5f : -0.5f));
    whole += step_whole;
    fraction += step_fraction;
    if (fraction >= 1) {
      fraction -= 1;
      ++whole;
    }
    if (pending_count_ == kInternalFrameSamples) {
      pending_.source = frame.source;
      pending_.timestamp_ns = loopback_rate_.TimeOf(pending_start_);
      pending_.timing = FrameTiming{};
      pending_.timing.has_qpc = true;
      pending_.timing.qpc_ns = pending_.timestamp_ns;
      pending_.timing.monotonic_ns = frame.timing.monotonic_ns;
      out.push_back(pending_);
      pending_count_ = 0;
    }
  }
  position_ = static_cast<double>(whole) + fraction;
  Trim();
}

// Keeps what the next outputs can still reach.
void ReferenceRateMatcher::Trim() {
  const int64_t keep_from = static_cast<int64_t>(std::floor(position_)) - kHalfTaps -
                            static_cast<int64_t>(kInternalFrameSamples);
  if (keep_from > first_index_ + static_cast<int64_t>(4 * kInternalFrameSamples)) {
    input_.erase(input_.begin(), input_.begin() + (keep_from - first_index_));
    first_index_ = keep_from;
  }
}

}  // namespace loopcap
