// Debian's older webrtc-audio-processing (0.3), the canceller a Linux desktop's sound server
// uses for its own echo cancellation, run on the same input as the benchmark's other
// cancellers. Its symbols clash with the newer module's, so it is a program of its own.
//
// legacy_webrtc_aec DELAY_MS < pairs > output: standard input holds 10 ms frame pairs at
// 48 kHz mono s16 (the loopback's frame, then the microphone's); standard output gets one
// processed microphone frame per pair. The library is told the true delay. On standard
// error: the library's time per frame pair in microseconds.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: legacy_webrtc_aec DELAY_MS < pairs > output\n");
    return 2;
  }
  const int delay_ms = std::atoi(argv[1]);
  constexpr int kRate = 48000;
  constexpr size_t kSamples = 480;
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->high_pass_filter()->Enable(true);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  apm->gain_control()->Enable(false);
  const webrtc::StreamConfig stream(kRate, 1);

  std::array<int16_t, 2 * kSamples> pair{};
  std::array<float, kSamples> far{}, mic{}, out{};
  double seconds = 0;
  size_t frames = 0;
  while (std::fread(pair.data(), sizeof(int16_t), pair.size(), stdin) == pair.size()) {
    for (size_t i = 0; i < kSamples; ++i) {
      far[i] = static_cast<float>(pair[i]) / 32768.0f;
      mic[i] = static_cast<float>(pair[kSamples + i]) / 32768.0f;
    }
    const float* far_channels[] = {far.data()};
    float* far_out[] = {far.data()};
    const float* mic_channels[] = {mic.data()};
    float* out_channels[] = {out.data()};
    const auto start = std::chrono::steady_clock::now();
    int result = apm->ProcessReverseStream(far_channels, stream, stream, far_out);
    if (result == 0) result = apm->set_stream_delay_ms(delay_ms);
    if (result == 0 || result == webrtc::AudioProcessing::kBadStreamParameterWarning) {
      result = apm->ProcessStream(mic_channels, stream, stream, out_channels);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != 0) {
      std::fprintf(stderr, "legacy_webrtc_aec: frame %zu failed with %d\n", frames, result);
      return 1;
    }
    std::array<int16_t, kSamples> samples{};
    for (size_t i = 0; i < kSamples; ++i) {
      const float v = out[i] * 32768.0f;
      samples[i] = static_cast<int16_t>(v > 32767.0f ? 32767 : v < -32768.0f ? -32768 : v);
    }
    std::fwrite(samples.data(), sizeof(int16_t), samples.size(), stdout);
    ++frames;
  }
  std::fprintf(stderr, "%.2f\n", frames ? seconds / static_cast<double>(frames) * 1e6 : 0.0);
  return 0;
}
