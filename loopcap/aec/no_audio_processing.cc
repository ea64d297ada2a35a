// Builds without WebRTC's audio processing module: the library gives no processor, so an
// echo-cancelled session reports aec_disabled and ends, and nothing pretends to cancel echo.
#include "ports/audio_processing_port.h"

namespace loopcap {
namespace {

class NoAudioProcessing final : public AudioProcessingPort {
 public:
  bool Create() override { return false; }
  void ApplyConfig() override {}
  int ProcessReverseStream(const int16_t*, int16_t*) override { return -1; }
  int set_stream_delay_ms(int) override { return -1; }
  int ProcessStream(const int16_t*, int16_t*) override { return -1; }
  size_t output_lag_samples() const override { return 0; }
};

}  // namespace

std::unique_ptr<AudioProcessingPort> NewAudioProcessing() {
  return std::make_unique<NoAudioProcessing>();
}

}  // namespace loopcap
