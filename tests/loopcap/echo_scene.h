// A far end and its echo for echo-cancellation tests and benchmarks: speech-like modulated
// harmonics in syllables with pauses, played through a short room response into a
// microphone D ms later, with low noise. 48 kHz mono.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "capture/frames.h"

namespace loopcap::testing {

inline constexpr int kSceneRate = 48000;

struct EchoScene {
  std::vector<double> far;
  std::vector<double> mic;

  // The far end is silent from `silent_from_s` for `silent_s` seconds (the loopback
  // delivers nothing then). With `rt60_s`, the room also reverberates: a tail of noise
  // decaying by 60 dB over that time, a quarter as strong as the direct path.
  static EchoScene Make(int delay_ms, int seconds, double silent_from_s = 0, double silent_s = 0,
                        double rt60_s = 0) {
    EchoScene scene;
    scene.far.resize(static_cast<size_t>(seconds * kSceneRate));
    // Syllables of 120-450 ms and pauses of 0-400 ms, drawn at random: like speech, the
    // envelope does not repeat, so no delay but the true one lines it up.
    std::mt19937 syllables(5);
    std::uniform_real_distribution<double> syllable_length(0.12, 0.45);
    std::uniform_real_distribution<double> pause_length(0.0, 0.4);
    double syllable_start = 0, syllable_end = syllable_length(syllables), next_start = syllable_end;
    double phase = 0;
    for (size_t i = 0; i < scene.far.size(); ++i) {
      const double t = static_cast<double>(i) / kSceneRate;
      if (t >= next_start) {
        syllable_start = t;
        syllable_end = t + syllable_length(syllables);
        next_start = syllable_end + (syllables() % 3 == 0 ? pause_length(syllables) : 0.0);
      }
      const double envelope =
          t < syllable_end
              ? std::sin(std::numbers::pi * (t - syllable_start) / (syllable_end - syllable_start))
              : 0.0;
      phase +=
          2 * std::numbers::pi * (140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kSceneRate;
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      const bool silent = t >= silent_from_s && t < silent_from_s + silent_s;
      scene.far[i] = silent ? 0.0 : 0.25 * envelope * v;
    }
    std::vector<std::pair<size_t, double>> room = {{0, 0.5}, {96, 0.2}, {250, -0.1}, {700, 0.05}};
    if (rt60_s > 0) {
      std::mt19937 tail(7);
      std::normal_distribution<double> tap(0, 1);
      const auto length = static_cast<size_t>(rt60_s * kSceneRate);
      std::vector<double> taps(length);
      double energy = 0;
      for (size_t i = 720; i < length; ++i) {
        taps[i] = tap(tail) * std::exp(-6.91 * static_cast<double>(i) / kSceneRate / rt60_s);
        energy += taps[i] * taps[i];
      }
      for (size_t i = 720; i < length; i += 8)
        room.emplace_back(i, 0.5 * taps[i] / std::sqrt(energy / 8));
    }
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 0.0003);
    const size_t delay = static_cast<size_t>(delay_ms * kSceneRate / 1000);
    scene.mic.resize(scene.far.size());
    for (size_t i = 0; i < scene.mic.size(); ++i) {
      double v = noise(rng);
      for (const auto& [lag, gain] : room) {
        if (i >= delay + lag) v += gain * scene.far[i - delay - lag];
      }
      scene.mic[i] = v;
    }
    return scene;
  }

  size_t frames() const { return far.size() / kInternalFrameSamples; }

  // 10 ms frame `index` of a signal, stamped on a clock starting at 10 s; `early` samples
  // earlier, as one of two devices whose frames fall at another time (silence before the
  // signal's start).
  static InternalAudioFrame Frame(const std::vector<double>& signal, size_t index,
                                  CaptureSource source, size_t early = 0) {
    InternalAudioFrame frame;
    frame.source = source;
    frame.timestamp_ns = 10'000'000'000 + index * 10'000'000 - early * 1'000'000'000 / kSceneRate;
    frame.timing.has_qpc = true;
    frame.timing.qpc_ns = frame.timestamp_ns;
    for (size_t i = 0; i < kInternalFrameSamples; ++i) {
      const size_t at = index * kInternalFrameSamples + i;
      const double v = at < early ? 0.0 : std::clamp(signal[at - early], -1.0, 1.0);
      frame.samples[i] = static_cast<int16_t>(std::lround(v * 32767));
    }
    return frame;
  }
};

// How the frames of the two streams reach the coordinator. A frame arrives when it is
// complete, 10 ms after its start, plus a jitter of 0-`jitter_ms` ms, never before the
// frame before it. Both streams run on the same clock, so they drift apart only by that
// jitter.
struct Arrivals {
  int jitter_ms = 30;
  // The microphone starts this much after the loopback, as when its device opens later:
  // the coordinator then holds that much reference when the first microphone frame comes.
  int mic_start_ms = 0;
  // The loopback delivers nothing for frames [silent_begin, silent_end), as while nothing
  // plays.
  size_t silent_begin = 0, silent_end = 0;
  // The loopback's frames from stall_at on arrive stall_ms later (a stalled thread).
  size_t stall_at = 0;
  uint64_t stall_ms = 0;
  // The loopback's frames [lost_begin, lost_end) never arrive though the far end plays.
  size_t lost_begin = 0, lost_end = 0;
  // The microphone's frames [mic_lost_begin, mic_lost_end) never arrive: its device
  // reconnected, and the frame after them is the new connection's first.
  size_t mic_lost_begin = 0, mic_lost_end = 0;
  // The loopback's frames begin this many samples before the microphone's.
  size_t loopback_early = 0;
};

struct Arrival {
  CaptureSource source;
  size_t index;
  uint64_t at_ms;
};

inline std::vector<Arrival> ArrivalOrder(size_t frames, const Arrivals& plan) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> jitter(0, plan.jitter_ms);
  std::vector<Arrival> order;
  for (const CaptureSource source : {CaptureSource::kSystem, CaptureSource::kMic}) {
    const bool loopback = source == CaptureSource::kSystem;
    const size_t first = loopback ? 0 : static_cast<size_t>(plan.mic_start_ms / 10);
    uint64_t previous = 0;
    for (size_t index = first; index < frames; ++index) {
      previous =
          std::max<uint64_t>(previous, (index + 1) * 10 + static_cast<uint64_t>(jitter(rng)));
      if (loopback && plan.stall_ms > 0 && index == plan.stall_at) previous += plan.stall_ms;
      if (loopback && index >= plan.silent_begin && index < plan.silent_end) continue;
      if (loopback && index >= plan.lost_begin && index < plan.lost_end) continue;
      if (!loopback && index >= plan.mic_lost_begin && index < plan.mic_lost_end) continue;
      order.push_back({source, index, previous});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  return order;
}

// Echo return loss enhancement in dB: raw against processed energy.
inline double ErleDb(double raw_energy, double processed_energy) {
  return 10 * std::log10(raw_energy / std::max(processed_energy, 1.0));
}

}  // namespace loopcap::testing

namespace loopcap::testing {

// A speech-like voice as a function of time: harmonics of a gliding pitch in syllables of
// 120-450 ms with pauses, silent outside its active spans. A function rather than samples,
// so a scene can last an hour and be sampled on two clocks.
class Voice {
 public:
  Voice(unsigned seed, double pitch_hz, double amplitude,
        std::vector<std::pair<double, double>> active = {{0, 1e9}})
      : rng_(seed), pitch_hz_(pitch_hz), amplitude_(amplitude), active_(std::move(active)) {}

  double At(double t) {
    if (t < 0 || !Active(t)) return 0;
    while (syllables_.empty() || syllables_.back().next <= t) AddSyllable();
    const auto it = std::upper_bound(syllables_.begin(), syllables_.end(), t,
                                     [](double u, const Syllable& s) { return u < s.next; });
    if (t >= it->end) return 0;
    const double envelope = std::sin(std::numbers::pi * (t - it->start) / (it->end - it->start));
    // The pitch glides by ±20% at 0.7 Hz; the phase is its integral.
    constexpr double kRate = 0.7;
    const double depth = 0.2 * pitch_hz_ / (2 * std::numbers::pi * kRate);
    const double phase = 2 * std::numbers::pi *
                         (pitch_hz_ * t + depth * (1 - std::cos(2 * std::numbers::pi * kRate * t)));
    // sin(h·x) by the recurrence sin(h·x) = 2·cos(x)·sin((h-1)·x) - sin((h-2)·x).
    const double c = 2 * std::cos(phase);
    double before = 0, current = std::sin(phase), v = current;
    for (int h = 2; h <= 8; ++h) {
      const double next = c * current - before;
      before = current;
      current = next;
      v += current / h;
    }
    return amplitude_ * envelope * v;
  }

  bool Active(double t) const {
    return std::any_of(active_.begin(), active_.end(),
                       [t](const auto& span) { return t >= span.first && t < span.second; });
  }

 private:
  struct Syllable {
    double start, end, next;
  };
  void AddSyllable() {
    const double start = syllables_.empty() ? 0 : syllables_.back().next;
    const double end = start + std::uniform_real_distribution<double>(0.12, 0.45)(rng_);
    const double pause =
        rng_() % 3 == 0 ? std::uniform_real_distribution<double>(0.0, 0.4)(rng_) : 0.0;
    syllables_.push_back({start, end, end + pause});
  }

  std::mt19937 rng_;
  double pitch_hz_, amplitude_;
  std::vector<std::pair<double, double>> active_;
  std::vector<Syllable> syllables_;
};

// A sample of a scene signal (full scale 1.0) as the capture delivers it.
inline int16_t Sample(double v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
}

// An empty frame of `source` starting `start_s` seconds into a scene, stamped with true time
// (device positions mapped to the performance counter), as the capture threads stamp it.
inline InternalAudioFrame Stamped(CaptureSource source, double start_s) {
  InternalAudioFrame frame;
  frame.source = source;
  frame.timestamp_ns = 10'000'000'000 + static_cast<uint64_t>(std::llround(start_s * 1e9));
  frame.timing.has_qpc = true;
  frame.timing.qpc_ns = frame.timestamp_ns;
  return frame;
}

// A room's reverberant tail: noise decaying by 60 dB over rt60_s, one tap every `step`
// samples from `from` up to rt60_s, scaled to unit energy (as strong as a direct path of
// gain 1).
inline std::vector<std::pair<size_t, double>> DecayingTail(double rt60_s, unsigned seed,
                                                           size_t from, size_t step) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  const auto length = static_cast<size_t>(rt60_s * kSceneRate);
  std::vector<std::pair<size_t, double>> taps;
  double energy = 0;
  for (size_t i = from; i < length; i += step) {
    const double t = static_cast<double>(i) / kSceneRate;
    taps.emplace_back(i, noise(rng) * std::exp(-6.91 * t / rt60_s));
    energy += taps.back().second * taps.back().second;
  }
  for (auto& tap : taps) tap.second /= std::sqrt(energy);
  return taps;
}

// Start of loopback frame k in seconds of true time, the loopback's rate `ppm` off.
inline double LoopbackFrameStart(size_t k, double ppm) {
  return static_cast<double>(k * kInternalFrameSamples) / (kSceneRate * (1 + ppm * 1e-6));
}

// A far end heard through the loopback of one device and, through a short room response,
// D ms later in a microphone that runs on another crystal: the loopback's sample rate is
// off by `loopback_ppm`. Both streams are stamped with true time (device positions mapped
// to the performance counter), as the capture threads stamp them. An optional near voice
// talks into the microphone. Frames are made on demand, the microphone's in order.
class DriftingEchoScene {
 public:
  // With `rt60_s`, the room also reverberates: a tail of noise decaying by 60 dB over that
  // time, as strong as the direct path (every 16th tap, scaled to the whole tail's energy).
  DriftingEchoScene(int delay_ms, double loopback_ppm, Voice far, std::optional<Voice> near = {},
                    double rt60_s = 0)
      : delay_samples_(static_cast<size_t>(delay_ms) * kSceneRate / 1000),
        loopback_ppm_(loopback_ppm),
        loopback_rate_(kSceneRate * (1 + loopback_ppm * 1e-6)),
        far_(std::move(far)),
        near_(std::move(near)),
        room_(std::begin(kRoom), std::end(kRoom)) {
    if (rt60_s > 0) {
      for (const auto& [lag, gain] : DecayingTail(rt60_s, 7, kRoomLength + 20, 16)) {
        room_.emplace_back(lag, 0.5 * gain);
      }
    }
    history_.resize(delay_samples_ + room_.back().first + 1 + kInternalFrameSamples);
  }

  // Start of loopback frame k in seconds of true time.
  double LoopbackStart(size_t k) const { return LoopbackFrameStart(k, loopback_ppm_); }
  double loopback_ppm() const { return loopback_ppm_; }
  // The loopback delivers nothing while the far end is silent.
  bool LoopbackDelivers(size_t k) { return far_.Active(LoopbackStart(k)); }

  InternalAudioFrame Loopback(size_t k) {
    InternalAudioFrame frame = Stamped(CaptureSource::kSystem, LoopbackStart(k));
    for (size_t n = 0; n < kInternalFrameSamples; ++n) {
      const double t = static_cast<double>(k * kInternalFrameSamples + n) / loopback_rate_;
      frame.samples[n] = Sample(far_.At(t));
    }
    return frame;
  }

  // Microphone frame j (in order from 0), and the near voice alone in it.
  InternalAudioFrame Mic(size_t j, InternalAudioFrame* near_alone = nullptr) {
    InternalAudioFrame frame = Stamped(CaptureSource::kMic, static_cast<double>(j) / 100);
    if (near_alone) *near_alone = frame;
    for (size_t n = 0; n < kInternalFrameSamples; ++n) {
      const size_t i = j * kInternalFrameSamples + n;
      const double t = static_cast<double>(i) / kSceneRate;
      history_[i % history_.size()] = far_.At(t);
      double v = noise_(rng_);
      for (const auto& [lag, gain] : room_) {
        const size_t back = delay_samples_ + lag;
        if (i >= back) v += gain * history_[(i - back) % history_.size()];
      }
      const double near = near_ ? near_->At(t) : 0.0;
      frame.samples[n] = Sample(v + near);
      if (near_alone) near_alone->samples[n] = Sample(near);
    }
    return frame;
  }

 private:
  static constexpr size_t kRoomLength = 701;
  static constexpr std::pair<size_t, double> kRoom[] = {
      {0, 0.5}, {96, 0.2}, {250, -0.1}, {700, 0.05}};

  size_t delay_samples_;
  double loopback_ppm_;
  double loopback_rate_;
  Voice far_;
  std::optional<Voice> near_;
  std::vector<std::pair<size_t, double>> room_;
  std::vector<double> history_;
  std::mt19937 rng_{11};
  std::normal_distribution<double> noise_{0, 0.0003};
};

// The frames of a DriftingEchoScene in arrival order: each frame arrives when it is
// complete (the loopback's by its own clock) plus 0-30 ms of jitter, never before the one
// before it.
class DriftingArrivals {
 public:
  struct Arrival {
    bool loopback;
    size_t index;
    uint64_t at_ms;
  };

  explicit DriftingArrivals(double loopback_ppm) : loopback_ppm_(loopback_ppm) {
    NextLoopback();
    NextMic();
  }

  Arrival Next() {
    if (loopback_due_ <= mic_due_) {
      const Arrival arrival{true, loopback_++, loopback_due_};
      NextLoopback();
      return arrival;
    }
    const Arrival arrival{false, mic_++, mic_due_};
    NextMic();
    return arrival;
  }

 private:
  void NextLoopback() {
    const auto end_ms =
        static_cast<uint64_t>(std::ceil(LoopbackFrameStart(loopback_ + 1, loopback_ppm_) * 1000));
    loopback_due_ = std::max(loopback_due_, end_ms + jitter_(rng_));
  }
  void NextMic() { mic_due_ = std::max(mic_due_, (mic_ + 1) * 10 + jitter_(rng_)); }

  double loopback_ppm_;
  std::mt19937 rng_{11};
  std::uniform_int_distribution<uint64_t> jitter_{0, 30};
  size_t loopback_ = 0, mic_ = 0;
  uint64_t loopback_due_ = 0, mic_due_ = 0;
};

}  // namespace loopcap::testing
