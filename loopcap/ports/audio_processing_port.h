// The calls loopcap makes on WebRTC's audio processing module, one method each, so tests can
// fail any of them. Every call carries one 10 ms frame: 480 mono s16 samples at 48 kHz, the
// stream configuration for both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace loopcap {

inline constexpr int kApmNoError = 0;
inline constexpr int kApmBadStreamParameterWarning = -13;

class AudioProcessingPort {
 public:
  virtual ~AudioProcessingPort() = default;
  // AudioProcessingBuilder().Create(); false when the library gives no processor.
  virtual bool Create() = 0;
  // ApplyConfig with loopcap's configuration: high-pass filter, the echo canceller in its
  // non-mobile form, noise suppression at kHigh, no gain control or other stages.
  virtual void ApplyConfig() = 0;
  // ProcessReverseStream(src, config, config, dest), 16-bit form.
  virtual int ProcessReverseStream(const int16_t* src, int16_t* dest) = 0;
  virtual int set_stream_delay_ms(int delay_ms) = 0;
  // ProcessStream(src, config, config, dest), 16-bit form.
  virtual int ProcessStream(const int16_t* src, int16_t* dest) = 0;
  // Not a call: how many samples late ProcessStream hands back its input's audio, a
  // property of the library and loopcap's configuration of it.
  virtual size_t output_lag_samples() const = 0;
};

// The library's processor; empty when this build has no echo canceller.
std::unique_ptr<AudioProcessingPort> NewAudioProcessing();

}  // namespace loopcap
