// The session for both streams with echo cancellation: both capture threads run at 48 kHz in
// 10 ms frames; every system frame is the coordinator's reference and is written as it is
// captured, every microphone frame goes through the coordinator; both are brought to
// 16 kHz by averaging each three samples and written as 20 ms records.
#pragma once

#include <functional>
#include <memory>

#include "aec/aec_coordinator.h"
#include "capture/capture_thread.h"
#include "capture/decimator.h"
#include "output/frame_writer.h"
#include "session/session_steps.h"

namespace loopcap {

using AudioProcessingFactory = std::function<std::unique_ptr<AudioProcessingPort>()>;

// 10 ms at 48 kHz to 16 kHz through the Decimator, 20 ms per record. The decimator's output
// is its input delayed by Decimator::kDelayNs, so a record is stamped that much before the
// first frame in it: the stamp stays the time of the audio it holds.
// A record never joins two halves across a gap in time (a reconnection, frames the queue
// dropped): the half left alone is not written, and `lost` is told its stream, so it is
// reported with the other audio that never came out; the decimator starts afresh after the
// gap, so no audio from before it reaches the records after it.
class OutputAccumulator {
 public:
  explicit OutputAccumulator(std::function<void(CaptureSource)> lost = {})
      : lost_(std::move(lost)) {}

  // Calls write with a complete AudioFrame every second frame.
  void Add(const InternalAudioFrame& frame, const std::function<void(const AudioFrame&)>& write);
  // Emits a partial record padded with zeros.
  void Flush(const std::function<void(const AudioFrame&)>& write);

 private:
  std::function<void(CaptureSource)> lost_;
  Decimator decimator_;
  AudioFrame frame_;
  size_t fill_ = 0;
  uint64_t last_input_ns_ = 0;  // the stamp of the last frame added; 0 before the first
};

int RunEchoCancelledSession(const SessionConfig& config, OutputSink& sink, bool com_initialised,
                            const CaptureServices& services,
                            const AudioProcessingFactory& make_processor);

}  // namespace loopcap
