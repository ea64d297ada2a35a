// WebRTC's audio processing module behind loopcap's port.
//
// Why the configuration is written field by field: every field loopcap relies on is set
// explicitly, so a library version with other defaults cannot change what runs. Fields that
// only some versions have (the capture down-mix method, the input volume controller) are
// set where they exist.
#include <memory>
#include <type_traits>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "ports/audio_processing_port.h"

namespace loopcap {
namespace {

constexpr int kSampleRate = 48000;
// ProcessStream's output is its input delayed by the band-splitting filters, the echo
// canceller's 4 ms blocks and the noise suppressor's overlapping frames: 718 samples at
// 48 kHz with this configuration, the same for every frame (measured by cross-correlation;
// the echo canceller's tests measure it again against the library linked).
constexpr size_t kOutputLagSamples = 718;

template <typename Pipeline>
void SetAverageDownmix(Pipeline& pipeline) {
  if constexpr (requires { pipeline.capture_downmix_method; }) {
    pipeline.capture_downmix_method = Pipeline::DownmixMethod::kAverageChannels;
  }
}

template <typename GainController2>
void DisableInputVolumeController(GainController2& gain_controller2) {
  if constexpr (requires { gain_controller2.input_volume_controller.enabled; }) {
    gain_controller2.input_volume_controller.enabled = false;
  }
}

webrtc::AudioProcessing::Config LoopcapConfig() {
  using Config = webrtc::AudioProcessing::Config;
  Config config;
  config.pipeline.maximum_internal_processing_rate = kSampleRate;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  SetAverageDownmix(config.pipeline);
  config.pre_amplifier.enabled = false;
  config.pre_amplifier.fixed_gain_factor = 1.0f;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.pre_gain_factor = 1.0f;
  config.capture_level_adjustment.post_gain_factor = 1.0f;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;
  config.high_pass_filter.enabled = true;
  config.high_pass_filter.apply_in_full_band = true;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.echo_canceller.enforce_high_pass_filtering = true;
  config.noise_suppression.enabled = true;
  config.noise_suppression.level = Config::NoiseSuppression::kHigh;
  config.noise_suppression.analyze_linear_aec_output_when_available = false;
  config.transient_suppression.enabled = false;

  auto& gc1 = config.gain_controller1;
  gc1.enabled = false;
  gc1.mode = Config::GainController1::kAdaptiveAnalog;
  gc1.target_level_dbfs = 3;
  gc1.compression_gain_db = 9;
  gc1.enable_limiter = true;
  gc1.analog_gain_controller.enabled = true;
  gc1.analog_gain_controller.startup_min_volume = 0;
  gc1.analog_gain_controller.clipped_level_min = 70;
  gc1.analog_gain_controller.enable_digital_adaptive = true;
  gc1.analog_gain_controller.clipped_level_step = 15;
  gc1.analog_gain_controller.clipped_ratio_threshold = 0.1f;
  gc1.analog_gain_controller.clipped_wait_frames = 300;
  auto& predictor = gc1.analog_gain_controller.clipping_predictor;
  predictor.enabled = false;
  predictor.mode = std::remove_reference_t<decltype(predictor)>::kClippingEventPrediction;
  predictor.window_length = 5;
  predictor.reference_window_length = 5;
  predictor.reference_window_delay = 5;
  predictor.clipping_threshold = -1.0f;
  predictor.crest_factor_margin = 3.0f;
  predictor.use_predicted_step = true;

  auto& gc2 = config.gain_controller2;
  gc2.enabled = false;
  DisableInputVolumeController(gc2);
  gc2.adaptive_digital.enabled = false;
  gc2.adaptive_digital.headroom_db = 5.0f;
  gc2.adaptive_digital.max_gain_db = 50.0f;
  gc2.adaptive_digital.initial_gain_db = 15.0f;
  gc2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
  gc2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
  gc2.fixed_digital.gain_db = 0.0f;
  return config;
}

// The echo canceller's own tuning: AEC3's defaults but one. While it hears the near voice
// (double talk) it models the echo's reverberant tail as dying out faster than while the far
// end talks alone (per 4 ms block, power times 0.4 instead of 0.83): with the default it kept
// taking out what it took for the tail of the echo, and the near voice with it. Measured on
// reverberant rooms (README): the near voice in double talk 0.4-1.5 dB stronger and its
// SI-SDR 0.4-1.6 dB higher in every room scene, the echo left when the far end talks alone
// unchanged (in rooms, tests and events within 2 dB).
webrtc::EchoCanceller3Config LoopcapEchoCancellerConfig() {
  webrtc::EchoCanceller3Config config;
  config.ep_strength.nearend_len = 0.4f;
  return config;
}

class WebrtcAudioProcessing final : public AudioProcessingPort {
 public:
  bool Create() override {
    webrtc::AudioProcessingBuilder builder;
    builder.SetEchoControlFactory(
        std::make_unique<webrtc::EchoCanceller3Factory>(LoopcapEchoCancellerConfig()));
    processor_ = builder.Create();
    return processor_ != nullptr;
  }
  void ApplyConfig() override { processor_->ApplyConfig(LoopcapConfig()); }
  int ProcessReverseStream(const int16_t* src, int16_t* dest) override {
    return processor_->ProcessReverseStream(src, stream_, stream_, dest);
  }
  int set_stream_delay_ms(int delay_ms) override {
    return processor_->set_stream_delay_ms(delay_ms);
  }
  int ProcessStream(const int16_t* src, int16_t* dest) override {
    return processor_->ProcessStream(src, stream_, stream_, dest);
  }
  size_t output_lag_samples() const override { return kOutputLagSamples; }

 private:
  const webrtc::StreamConfig stream_{kSampleRate, 1};
  rtc::scoped_refptr<webrtc::AudioProcessing> processor_;
};

}  // namespace

std::unique_ptr<AudioProcessingPort> NewAudioProcessing() {
  return std::make_unique<WebrtcAudioProcessing>();
}

}  // namespace loopcap
