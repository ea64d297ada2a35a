// The microphone's frames leave a processor's lag earlier than they came, processed or raw:
// every output sample must be the input of its own time (processed where the processor had
// been given that input, raw otherwise), no sample twice, no hole inside a stretch, and only
// the first frames of each stretch withheld.
#include "aec/lag_aligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "delaying_processor.h"

namespace loopcap {
namespace {

constexpr uint64_t kOriginNs = 1'000'000'000;
constexpr uint64_t kGapNs = 55'000'000;  // 2640 samples

struct Case {
  size_t lag;
  // Per frame: P processed, R raw; '|' before a frame puts a gap in its stamps, 'C' makes it
  // a new connection's first frame (stamps following on).
  std::string plan;
};

TEST(LagAligner, EveryOutputSampleIsTheInputOfItsTime) {
  const std::vector<Case> cases = {
      {0, "PPRRPRPP|PPRP"},        {718, "PPPPPPPPPPPP"},    {718, "RRRRRRRRRR"},
      {718, "RRPPPRRRPPPPRP"},     {718, "PPPP|PPPPP"},      {718, "PPRR|RRPPP|P|PPPP"},
      {718, "PPPCPPPPP"},          {300, "PRPRPRPR|RPRPRP"}, {480, "PPRRPP|PPRRPP"},
      {1000, "RPPPPRRPPP|PPPPPP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("lag " + std::to_string(c.lag) + " " + c.plan);
    LagAligner aligner(c.lag);
    testing::DelayingProcessor processor(c.lag);
    std::map<int64_t, int16_t> input;  // grid index (48 kHz from the origin) -> sample
    std::map<int64_t, int16_t> output;
    std::map<int64_t, bool> fed;  // the processor was given this sample in its current run
    uint64_t stamp = kOriginNs;
    int16_t next_value = 1;
    size_t frames = 0, emitted = 0, withheld_after_gaps = 0;
    std::vector<size_t> stretches;  // frames in each
    bool new_stretch = true, connection = false;
    for (const char step : c.plan) {
      if (step == '|' || step == 'C') {
        if (step == '|') stamp += kGapNs;
        connection = step == 'C';
        new_stretch = true;
        continue;
      }
      InternalAudioFrame in;
      in.source = CaptureSource::kMic;
      in.timestamp_ns = stamp;
      in.timing.connection_start = connection;
      connection = false;
      const int64_t grid = std::llround(static_cast<double>(stamp - kOriginNs) * 48e-6);
      for (size_t i = 0; i < kInternalFrameSamples; ++i) {
        in.samples[i] = next_value;
        input[grid + static_cast<int64_t>(i)] = next_value;
        next_value = static_cast<int16_t>(next_value % 30000 + 1);
      }
      if (new_stretch) stretches.push_back(0);
      ++stretches.back();
      new_stretch = false;
      // What the processor has been given in its current run of frames, this one included.
      if (step == 'P') {
        for (size_t i = 0; i < kInternalFrameSamples; ++i)
          fed[grid + static_cast<int64_t>(i)] = true;
      } else {
        fed.clear();
      }
      InternalAudioFrame out;
      std::array<int16_t, kInternalFrameSamples> processed{};
      if (step == 'P') processed = processor.Process(in);
      if (aligner.Align(in, step == 'P' ? processed.data() : nullptr, out)) {
        ++emitted;
        EXPECT_EQ(out.source, CaptureSource::kMic);
        const int64_t out_grid =
            std::llround((static_cast<double>(out.timestamp_ns) - kOriginNs) * 48e-6);
        EXPECT_EQ(out_grid, grid - static_cast<int64_t>(c.lag));
        for (size_t i = 0; i < kInternalFrameSamples; ++i) {
          const int64_t at = out_grid + static_cast<int64_t>(i);
          ASSERT_TRUE(input.count(at)) << "audio placed where none was captured, at " << at;
          EXPECT_FALSE(output.count(at)) << "twice at " << at;
          output[at] = out.samples[i];
          const bool from_processor = step == 'P' && fed.count(at) > 0;
          EXPECT_EQ(out.samples[i], from_processor ? -input[at] : input[at]) << at;
        }
      }
      withheld_after_gaps += aligner.TakeWithheldAfterGaps();
      ++frames;
      stamp += 10'000'000;
    }
    // The first frames of every stretch are withheld, those after the first counted.
    const size_t withheld = FramesWithheldAtStart(c.lag);
    size_t expected_withheld = 0;
    for (const size_t length : stretches) expected_withheld += std::min(length, withheld);
    EXPECT_EQ(emitted, frames - expected_withheld);
    EXPECT_EQ(withheld_after_gaps, expected_withheld - std::min(stretches.front(), withheld));
    // No hole inside a stretch: outputs run on from the first to the last of each; between
    // stretches lie at least the withheld frames.
    for (auto it = output.begin(); it != output.end(); ++it) {
      const auto next = std::next(it);
      if (next == output.end()) break;
      if (next->first != it->first + 1) {
        EXPECT_GT(next->first - it->first, static_cast<int64_t>(withheld * kInternalFrameSamples))
            << "a hole inside a stretch at " << it->first;
      }
    }
  }
}

}  // namespace
}  // namespace loopcap
