// The lag aligner under any lag, any run of processed and raw frames, gaps of any size,
// frames without times and new connections: every sample that leaves is the input of its
// own time (the processor's where the processor had been given that input, the raw input
// otherwise), none leaves twice, a frame's stamp moves back by exactly the lag, and every
// frame is either delivered, withheld at its stream's start, or counted as withheld after
// a gap.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "aec/lag_aligner.h"
#include "delaying_processor.h"
#include "fuzz_check.h"

using namespace loopcap;

namespace {

constexpr uint64_t kOriginNs = 1'000'000'000;
// Stamps within this many samples of where a frame was due follow on: jitter, not a gap.
constexpr uint64_t kJoinSamples = kFrameJoinToleranceNs * kInternalSampleRate / 1'000'000'000;

uint64_t StampOf(uint64_t sample) {
  return kOriginNs + sample * 1'000'000'000 / kInternalSampleRate;
}
// The grid sample nearest a stamp.
uint64_t SampleAt(uint64_t stamp_ns) {
  return ((stamp_ns - kOriginNs) * kInternalSampleRate + 500'000'000) / 1'000'000'000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto lag = input.ConsumeIntegralInRange<size_t>(0, 3 * kInternalFrameSamples);
  LagAligner aligner(lag);
  testing::DelayingProcessor processor(lag);
  // Keyed by sample index on the 48 kHz grid from the origin.
  std::map<uint64_t, int16_t> captured;
  std::map<uint64_t, bool> delivered;
  std::map<uint64_t, bool> fed;  // given to the processor in its current run
  uint64_t at = 0;               // the next frame's first sample
  uint64_t frames = 0, out_frames = 0, withheld = 0;
  bool connection = false;
  int16_t value = 1;
  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:  // audio lost: the stamps jump on by more than the join tolerance
        at += input.ConsumeIntegralInRange<uint64_t>(kJoinSamples + 1, 10 * kInternalFrameSamples);
        break;
      case 1:
        connection = true;
        break;
      default: {
        const bool processed = input.ConsumeBool();
        InternalAudioFrame in;
        in.source = CaptureSource::kMic;
        in.timestamp_ns = StampOf(at);
        in.timing.connection_start = connection;
        connection = false;
        for (size_t i = 0; i < kInternalFrameSamples; ++i) {
          in.samples[i] = value;
          captured[at + i] = value;
          value = static_cast<int16_t>(value % 30000 + 1);
        }
        if (!processed) fed.clear();
        std::array<int16_t, kInternalFrameSamples> out_samples{};
        if (processed) {
          for (size_t i = 0; i < kInternalFrameSamples; ++i) fed[at + i] = true;
          out_samples = processor.Process(in);
        }
        InternalAudioFrame out;
        if (aligner.Align(in, processed ? out_samples.data() : nullptr, out)) {
          ++out_frames;
          FUZZ_CHECK(out.source == CaptureSource::kMic);
          FUZZ_CHECK(out.timestamp_ns >= kOriginNs);
          const uint64_t first = SampleAt(out.timestamp_ns);
          FUZZ_CHECK(first + lag == at);
          for (size_t i = 0; i < kInternalFrameSamples; ++i) {
            const auto it = captured.find(first + i);
            FUZZ_CHECK(it != captured.end());  // nothing placed where nothing was captured
            FUZZ_CHECK(!delivered[first + i]);
            delivered[first + i] = true;
            const bool from_processor = processed && fed.count(first + i) > 0;
            FUZZ_CHECK(out.samples[i] == (from_processor ? -it->second : it->second));
          }
        }
        withheld += aligner.TakeWithheldAfterGaps();
        ++frames;
        at += kInternalFrameSamples;
        break;
      }
    }
  }
  // Only the first frames of the first stretch go unaccounted for.
  FUZZ_CHECK(out_frames + withheld <= frames);
  FUZZ_CHECK(frames - out_frames - withheld <= FramesWithheldAtStart(lag));
  return 0;
}
