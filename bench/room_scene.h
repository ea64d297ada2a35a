// Echo scenes closer to a desktop's than echo_scene.h's: recorded-like speech (espeak-ng
// voices), a loudspeaker that compresses its peaks a little, a reverberant room (a direct
// path and a tail of exponentially decaying noise with the room's RT60), background noise at
// the microphone, and the loopback's clock off by some ppm. 48 kHz mono.
//
// Timeline, as echo_scene's double-talk scene so the same windows measure it: the far end
// talks over 0-14 s and 18-26 s, the near voice over 8-18 s.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "echo_scene.h"

namespace loopcap::testing {

struct RoomSpec {
  double rt60_s = 0.4;
  int delay_ms = 120;
  double near_to_echo_db = 0;
  double ppm = 0;
  // espeak-ng voices of the far end and the near voice.
  std::string far_voice = "en-us", near_voice = "en+f3";
  // The far end talking throughout and nobody near (the scenes of events mid-call).
  bool far_only = false;
  // From `change_s` on, the echo takes a path `delay_after_ms` long (a new output device).
  std::optional<double> change_s = std::nullopt;
  int delay_after_ms = 0;
  // Silence before the far end's first phrase, so that its onsets fall at other places
  // within the 10 ms frames.
  double lead_s = 0;
  // How far the echo lies below the far end where both talk.
  double echo_below_far_db = 12;
  // Background noise at the microphone (a digitally silent one is a sound server's sink).
  bool noise = true;
};

// A phrase spoken by espeak-ng at 48 kHz, as floats; empty where espeak-ng or sox is
// missing. The texts and voices are the bench's own constants.
inline std::vector<float> Speak(const std::string& voice, const std::string& text) {
  const std::string command = "espeak-ng -v '" + voice + "' -s 160 --stdout '" + text +
                              "' 2>/dev/null | sox -t wav - -t raw -r 48000 -e floating-point "
                              "-b 32 -c 1 - 2>/dev/null";
  std::vector<float> samples;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return samples;
  float buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, sizeof(float), 4096, pipe)) > 0) {
    samples.insert(samples.end(), buffer, buffer + got);
  }
  if (pclose(pipe) != 0) samples.clear();
  return samples;
}

// Phrases one after another, 300 ms apart, over `seconds`; zero outside `spans`.
inline std::vector<float> Talk(const std::vector<std::vector<float>>& phrases, double seconds,
                               const std::vector<std::pair<double, double>>& spans) {
  std::vector<float> out(static_cast<size_t>(seconds * kSceneRate), 0.0f);
  size_t at = 0, next = 0;
  while (at < out.size() && !phrases.empty()) {
    const std::vector<float>& phrase = phrases[next++ % phrases.size()];
    for (size_t i = 0; i < phrase.size() && at + i < out.size(); ++i) out[at + i] = phrase[i];
    at += phrase.size() + kSceneRate * 3 / 10;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kSceneRate;
    const bool active = std::any_of(spans.begin(), spans.end(), [t](const auto& span) {
      return t >= span.first && t < span.second;
    });
    if (!active) out[i] = 0;
  }
  return out;
}

// A room's response: the direct path, a few early reflections, then noise decaying by 60 dB
// over rt60_s, its energy that of the direct path (a loudspeaker and microphone an arm's
// length apart in a furnished room).
inline std::vector<float> RoomResponse(double rt60_s, unsigned seed) {
  // At least 10 ms, so the early reflections fit.
  const size_t length = std::max<size_t>(480, static_cast<size_t>(rt60_s * kSceneRate));
  std::vector<float> h(length, 0.0f);
  h[0] = 1.0f;
  h[150] = 0.5f;   // 3 ms: the desk
  h[420] = -0.3f;  // 9 ms: a wall
  for (const auto& [i, gain] : DecayingTail(rt60_s, seed, 5 * kSceneRate / 1000, 1)) {
    h[i] += static_cast<float>(gain);
  }
  return h;
}

// y = x * h; written as one scaled add per tap so the compiler can vectorise it.
inline std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t k = 0; k < h.size(); ++k) {
    const float g = h[k];
    if (g == 0.0f) continue;
    float* out = y.data() + k;
    const float* in = x.data();
    const size_t n = x.size() > k ? x.size() - k : 0;
    for (size_t i = 0; i < n; ++i) out[i] += g * in[i];
  }
  return y;
}

inline double Rms(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  size_t n = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i, ++n) e += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(e / static_cast<double>(n)) : 0.0;
}

// The scene's signals: what the loopback records (the far end, on its own clock), what the
// microphone records (echo, near voice and noise, on the true clock), the near voice alone.
struct RoomSignals {
  std::vector<float> far;  // the far end on the true clock
  std::vector<float> mic, near;
  double ppm = 0;
  // The far end at loopback sample n (the loopback's rate `ppm` off), by cubic
  // interpolation.
  double LoopbackSample(size_t n) const {
    const double t = static_cast<double>(n) / (1 + ppm * 1e-6);
    const auto i = static_cast<ptrdiff_t>(std::floor(t));
    const double f = t - static_cast<double>(i);
    const auto at = [&](ptrdiff_t k) {
      return k < 0 || static_cast<size_t>(k) >= far.size() ? 0.0 : static_cast<double>(far[k]);
    };
    const double p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    return p1 + 0.5 * f *
                    (p2 - p0 + f * (2 * p0 - 5 * p1 + 4 * p2 - p3 + f * (3 * (p1 - p2) + p3 - p0)));
  }
};

inline std::optional<RoomSignals> MakeRoom(const RoomSpec& spec, double seconds) {
  static const char* const kFarText[] = {
      "The quarterly figures are in, and the northern region did better than we planned.",
      "Can you send me the slides before the meeting on Thursday afternoon?",
      "I think we should move the launch by two weeks and tell the customers today.",
  };
  static const char* const kNearText[] = {
      "Yes, I agree, but the budget for the second half has to be approved first.",
      "Let me check the numbers and call you back in ten minutes.",
  };
  std::vector<std::vector<float>> far_phrases, near_phrases;
  for (const char* text : kFarText) far_phrases.push_back(Speak(spec.far_voice, text));
  for (const char* text : kNearText) near_phrases.push_back(Speak(spec.near_voice, text));
  for (const auto* set : {&far_phrases, &near_phrases}) {
    for (const auto& phrase : *set) {
      if (phrase.empty()) return std::nullopt;
    }
  }
  RoomSignals room;
  room.ppm = spec.ppm;
  using Spans = std::vector<std::pair<double, double>>;
  room.far =
      Talk(far_phrases, seconds, spec.far_only ? Spans{{0, seconds}} : Spans{{0, 14}, {18, 26}});
  if (spec.lead_s > 0) {
    const auto lead = static_cast<ptrdiff_t>(spec.lead_s * kSceneRate);
    room.far.insert(room.far.begin(), static_cast<size_t>(lead), 0.0f);
    room.far.resize(room.far.size() - static_cast<size_t>(lead));
  }
  room.near = Talk(near_phrases, seconds, spec.far_only ? Spans{} : Spans{{8, 18}});
  // Peaks at half of full scale, as a desktop plays a call.
  float peak = 0;
  for (const float v : room.far) peak = std::max(peak, std::abs(v));
  for (float& v : room.far) v *= 0.5f / peak;
  // The loudspeaker compresses its peaks a little (1.4 dB at the far end's peak).
  std::vector<float> played(room.far.size());
  for (size_t i = 0; i < played.size(); ++i) played[i] = std::tanh(1.5f * room.far[i]) / 1.5f;
  const std::vector<float> response = RoomResponse(spec.rt60_s, 7);
  const auto through = [&](int delay_ms) {
    std::vector<float> h(static_cast<size_t>(delay_ms) * kSceneRate / 1000, 0.0f);
    h.insert(h.end(), response.begin(), response.end());
    return Convolve(played, h);
  };
  std::vector<float> echo = through(spec.delay_ms);
  if (spec.change_s) {
    const std::vector<float> after = through(spec.delay_after_ms);
    const auto from = static_cast<size_t>(*spec.change_s * kSceneRate);
    std::copy(after.begin() + static_cast<ptrdiff_t>(std::min(from, after.size())), after.end(),
              echo.begin() + static_cast<ptrdiff_t>(std::min(from, echo.size())));
  }
  // The echo `echo_below_far_db` below the far end where both talk; the near voice
  // `near_to_echo_db` above the echo over the double talk (8-14 s).
  const size_t both_from = 8 * kSceneRate, both_to = 14 * kSceneRate;
  const double echo_gain = Rms(room.far, 0, both_to) *
                           std::pow(10, -spec.echo_below_far_db / 20.0) / Rms(echo, 0, both_to);
  for (float& v : echo) v = static_cast<float>(v * echo_gain);
  if (!spec.far_only) {
    const double near_gain = Rms(echo, both_from, both_to) *
                             std::pow(10, spec.near_to_echo_db / 20.0) /
                             Rms(room.near, both_from, both_to);
    for (float& v : room.near) v = static_cast<float>(v * near_gain);
  }
  // Background noise 70 dB below full scale: a quiet room and a fan.
  std::mt19937 rng(13);
  std::normal_distribution<double> noise(0, 1);
  room.mic.assign(room.far.size(), 0.0f);
  double low = 0;
  for (size_t i = 0; i < room.mic.size(); ++i) {
    low = 0.9 * low + 0.1 * noise(rng);  // tilted toward low frequencies
    room.mic[i] =
        echo[i] + room.near[i] + (spec.noise ? static_cast<float>(0.0003 * low * 4.36) : 0.0f);
  }
  return room;
}

}  // namespace loopcap::testing
