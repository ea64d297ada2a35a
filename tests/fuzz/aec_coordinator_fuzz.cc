// The echo canceller's coordinator under arbitrary interleavings of loopback and microphone
// frames (none arriving before its own time), gaps and jumps in both directions, stalls,
// microphone reconnections (which restart the processor), and a processor that fails: every
// microphone frame leaves once and in order, the buffers keep their caps, and once the streams flow
// normally again frames are processed again within a bounded number of frames unless the processor
// has failed for good.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "aec/aec_coordinator.h"
#include "aec_frames.h"
#include "fake_apm.h"
#include "fake_clock.h"
#include "fuzz_check.h"
#include "status_capture.h"

using namespace loopcap;

namespace {

constexpr uint64_t kMs = 1'000'000;
// Normal flow after the chaos, and how much of its end must have been processed.
constexpr int kNormalFrames = 300;
constexpr int kMustProcessLast = 50;

// A tone of |level| of full scale; the samples' identity does not matter here.
InternalAudioFrame Frame(CaptureSource source, uint64_t ts_ms, int16_t level) {
  return testing::AecFrame(source, ts_ms, 0, std::abs(static_cast<double>(level)) / 32768.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  testing::StatusCapture status;  // the coordinator's lines stay out of the fuzzer's output
  testing::FakeClock clock;
  testing::ApmLog apm;
  if (input.ConsumeBool()) {
    apm.failures["ProcessStream"] = {input.ConsumeIntegralInRange<int>(1, 300), -1};
  }
  const AecConfig config{AecMode::kAuto, input.ConsumeIntegralInRange<int32_t>(0, 500)};
  AecCoordinator coordinator(config, std::make_unique<testing::FakeApm>(apm), clock);
  if (!coordinator.Start()) return 0;

  std::vector<uint64_t> mic_in;
  std::vector<uint64_t> out;
  const AecOutputCallback callback = [&](InternalAudioFrame frame) {
    out.push_back(frame.timestamp_ns);
  };
  uint64_t mic_t = 10'000;
  uint64_t ref_t = 10'000 - input.ConsumeIntegralInRange<uint64_t>(0, 400);
  bool mic_reconnected = false;
  // A frame never arrives before its own time: the clock runs on to it where it lags.
  const auto arrives = [&](uint64_t ts_ms) {
    if (clock.NowMs() < ts_ms) clock.AdvanceMs(ts_ms - clock.NowMs());
  };
  const auto mic = [&](int16_t level) {
    arrives(mic_t);
    mic_in.push_back(mic_t * kMs);
    InternalAudioFrame frame = Frame(CaptureSource::kMic, mic_t, level);
    frame.timing.connection_start = std::exchange(mic_reconnected, false);
    coordinator.OnMicFrame(frame, callback);
    mic_t += 10;
  };
  const auto reference = [&](int16_t level) {
    arrives(ref_t);
    coordinator.OnReferenceFrame(Frame(CaptureSource::kSystem, ref_t, level), callback);
    ref_t += 10;
  };

  while (input.remaining_bytes() > 0) {
    const int16_t level = input.ConsumeIntegral<int16_t>();
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
        reference(level);
        break;
      case 2:
      case 3:
        mic(level);
        break;
      case 4:  // the loopback jumps, either way (silence, a device change, a clock step)
        ref_t = std::max<int64_t>(
            1000, static_cast<int64_t>(ref_t) + input.ConsumeIntegralInRange<int64_t>(-2000, 5000));
        break;
      case 5:  // the microphone loses audio, perhaps reconnecting; its times only go forward
        mic_t += input.ConsumeIntegralInRange<uint64_t>(0, 5000);
        mic_reconnected = input.ConsumeBool();
        break;
      case 6:
        clock.AdvanceMs(input.ConsumeIntegralInRange<uint64_t>(0, 500));
        break;
      default:
        clock.AdvanceMs(10);
        break;
    }
    FUZZ_CHECK(coordinator.reference_buffered() <= kReferenceBufferCapacity);
    FUZZ_CHECK(coordinator.mic_queued() <= kMicQueueCapacity);
  }

  // Normal flow: the loopback 40 ms ahead, a frame of each every 10 ms, an echo to find,
  // both stamped just before they arrive, as a capture's frames are.
  mic_t = std::max(mic_t, clock.NowMs());
  ref_t = mic_t + 40;
  const size_t processed_before = apm.mic_firsts.size();
  std::vector<size_t> processed_at;  // processing count after each normal mic frame
  for (int i = 0; i < kNormalFrames; ++i) {
    const auto loud = static_cast<int16_t>(i % 37 < 18 ? 12000 : 300);
    reference(loud);
    clock.AdvanceMs(10);
    mic(loud);
    processed_at.push_back(apm.mic_firsts.size());
    FUZZ_CHECK(coordinator.reference_buffered() <= kReferenceBufferCapacity);
    FUZZ_CHECK(coordinator.mic_queued() <= kMicQueueCapacity);
  }
  if (!coordinator.raw_passthrough()) {
    FUZZ_CHECK(processed_at.back() > processed_before);
    FUZZ_CHECK(processed_at.back() - processed_at[kNormalFrames - kMustProcessLast - 1] >=
               kMustProcessLast - 1);
  }
  {
    std::lock_guard<std::mutex> lock(coordinator.lock());
    coordinator.FlushMicQueueRaw(callback);
  }

  // Every one, once each, in order.
  for (size_t i = 1; i < out.size(); ++i) FUZZ_CHECK(out[i] > out[i - 1]);
  const std::set<uint64_t> sent(mic_in.begin(), mic_in.end());
  for (const uint64_t ts : out) FUZZ_CHECK(sent.count(ts) == 1);
  FUZZ_CHECK(out.size() == mic_in.size());
  return 0;
}
