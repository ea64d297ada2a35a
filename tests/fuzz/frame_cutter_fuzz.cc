// The frame cutter under arbitrary chunk sizes, timestamps (jitter, gaps, jumps back),
// new connections and flushes: every frame is whole, each sample comes out once and in
// order (those a new connection drops excepted), and every frame is stamped at least one
// frame duration after the one before it, across connections too.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <vector>

#include "capture/frame_cutter.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kFrameSamples = 320;
constexpr uint64_t kFrameNs = 20'000'000;
constexpr uint64_t kLatestTs = uint64_t{1} << 62;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  loopcap::FrameCutter cutter;
  cutter.Reset(kFrameSamples);
  std::vector<int16_t> sent;  // every sample added, in order
  size_t next_expected = 0;   // index in sent of the next sample a frame must start with
  std::optional<uint64_t> last_ts;
  int16_t counter = 1;  // never 0, so the flush's padding is told apart
  uint64_t device_ts = input.ConsumeIntegralInRange<uint64_t>(0, kLatestTs / 2);

  const auto sink = [&](const int16_t* samples, size_t count, uint64_t ts) {
    FUZZ_CHECK(count == kFrameSamples);
    if (last_ts) FUZZ_CHECK(ts + loopcap::FrameCutter::kStepSlackNs >= *last_ts + kFrameNs);
    last_ts = ts;
    for (size_t i = 0; i < count; ++i) {
      if (next_expected < sent.size()) {
        FUZZ_CHECK(samples[i] == sent[next_expected]);
        ++next_expected;
      } else {
        FUZZ_CHECK(samples[i] == 0);  // only a flush pads, and only at the end
      }
    }
  };

  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:  // a new connection: what is buffered is dropped
        next_expected += cutter.buffered();
        cutter.Reset(kFrameSamples);
        break;
      case 1:
        cutter.Flush(kFrameNs, sink);
        FUZZ_CHECK(next_expected == sent.size());
        break;
      default: {
        const size_t count = input.ConsumeIntegralInRange<size_t>(0, 2000);
        std::vector<int16_t> chunk(count);
        for (int16_t& sample : chunk) {
          sample = counter;
          counter = static_cast<int16_t>(counter == 32767 ? 1 : counter + 1);
        }
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
          case 0:  // a jump anywhere, back in time included
            device_ts = input.ConsumeIntegralInRange<uint64_t>(0, kLatestTs);
            break;
          default: {  // on time, give or take the sound server's wander
            const int64_t jitter = input.ConsumeIntegralInRange<int64_t>(-6'000'000, 50'000'000);
            device_ts = jitter < 0 && static_cast<uint64_t>(-jitter) > device_ts
                            ? 0
                            : device_ts + static_cast<uint64_t>(jitter);
          }
        }
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        cutter.Add(chunk.data(), chunk.size(), device_ts, kFrameNs, sink);
        device_ts += count * kFrameNs / kFrameSamples;
        FUZZ_CHECK(next_expected + cutter.buffered() == sent.size());
        break;
      }
    }
  }
  return 0;
}
