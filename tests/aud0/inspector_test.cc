#include "inspector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace aud0 {
namespace {

using loopcap::AudioFrame;
using loopcap::CaptureSource;

constexpr uint64_t kMs = 1'000'000;

std::vector<uint8_t> Stream(const std::vector<std::tuple<CaptureSource, uint64_t, uint32_t>>& recs,
                            double amplitude = 0.5) {
  std::vector<uint8_t> bytes;
  for (const auto& [source, ts, seq] : recs) {
    AudioFrame frame;
    frame.source = source;
    frame.timestamp_ns = ts;
    for (size_t i = 0; i < frame.samples.size(); ++i) {
      frame.samples[i] = static_cast<int16_t>(
          std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 1000 * i / 16000.0)));
    }
    loopcap::AudioRecord record;
    loopcap::EncodeAudioRecord(frame, ts, seq, record);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// Feeds in awkward pieces, so records straddle reads.
std::optional<InspectError> FeedAll(Inspector& inspector, const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t piece = std::min<size_t>(bytes.size() - at, 1 + at % 997);
    if (auto error = inspector.Feed(bytes.data() + at, piece)) return error;
    at += piece;
  }
  return inspector.Finish();
}

TEST(Inspector, ReportsStreamsGapsAndLevels) {
  const auto S = CaptureSource::kSystem;
  const auto M = CaptureSource::kMic;
  const auto bytes = Stream({{S, 100 * kMs, 7},
                             {M, 101 * kMs, 8},
                             {S, 120 * kMs, 9},
                             {M, 121 * kMs, 10},
                             {S, 400 * kMs, 11},
                             {M, 130 * kMs, 12}});
  std::vector<uint32_t> sequences;
  Inspector inspector([&](const AudioFrame&, uint32_t seq) { sequences.push_back(seq); });
  EXPECT_FALSE(FeedAll(inspector, bytes));
  EXPECT_EQ(inspector.records(), 6u);
  EXPECT_EQ(inspector.sequence_breaks(), 0u);
  EXPECT_EQ(sequences, (std::vector<uint32_t>{7, 8, 9, 10, 11, 12}));
  const StreamReport& system = inspector.stream(S);
  EXPECT_EQ(system.frames, 3u);
  EXPECT_EQ(system.gaps, 1u);
  EXPECT_EQ(system.largest_gap_ns, 260 * kMs);
  EXPECT_EQ(system.short_steps, 0u);
  EXPECT_NEAR(system.RmsDbfs(), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.05);
  EXPECT_NEAR(system.PeakDbfs(), 20 * std::log10(0.5), 0.05);
  EXPECT_EQ(inspector.stream(M).short_steps, 1u);  // 121 -> 130 ms is under one frame
  const std::string json = FormatJsonReport(inspector);
  EXPECT_NE(json.find("\"system\":{\"frames\":3,"), std::string::npos) << json;
  EXPECT_NE(FormatReport(inspector).find("mic: 3 frames"), std::string::npos);
}

TEST(Inspector, SequenceBreaksAreCountedWithTheirOffset) {
  const auto S = CaptureSource::kSystem;
  const auto bytes = Stream({{S, 0, 4294967295u}, {S, 20 * kMs, 0}, {S, 40 * kMs, 2}});
  Inspector inspector;
  EXPECT_FALSE(FeedAll(inspector, bytes));
  EXPECT_EQ(inspector.sequence_breaks(), 1u);  // the wrap is continuous, 0 -> 2 is not
  EXPECT_EQ(inspector.first_break_offset(), 2 * 672u + 28);
}

TEST(Inspector, CorruptAndTruncatedStreamsNameTheByteOffset) {
  const auto S = CaptureSource::kSystem;
  const auto good = Stream({{S, 0, 0}, {S, 20 * kMs, 1}});
  const struct {
    const char* label;
    size_t at;
    uint8_t value;
    uint64_t offset;
    const char* words;
  } cases[] = {
      {"magic", 672 + 2, 'X', 672, "bad magic"},
      {"version", 672 + 4, 2, 672 + 4, "bad version: 2"},
      {"stream", 5, 3, 5, "bad stream id 3"},
      {"channels", 672 + 6, 2, 672 + 6, "bad channels"},
      {"reserved", 7, 1, 7, "bad reserved byte"},
      {"rate", 9, 0, 8, "bad sample rate"},
      {"samples", 12, 0, 12, "bad samples per frame"},
      {"payload", 17, 0, 16, "bad payload bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = good;
    bytes[c.at] = c.value;
    Inspector inspector;
    const auto error = FeedAll(inspector, bytes);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->offset, c.offset);
    EXPECT_NE(error->message.find(c.words), std::string::npos) << error->message;
  }
  auto truncated = good;
  truncated.resize(672 + 100);
  Inspector inspector;
  const auto error = FeedAll(inspector, truncated);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->offset, 672u);
  EXPECT_NE(error->message.find("truncated record: 100 of 672"), std::string::npos);
  EXPECT_EQ(inspector.records(), 1u);
}

TEST(Inspector, EmptyStreamIsValidAndWavHeaderIsStandard) {
  Inspector inspector;
  EXPECT_FALSE(inspector.Finish());
  EXPECT_EQ(FormatJsonReport(inspector), "{\"records\":0,\"sequence_breaks\":0,\"streams\":{}}\n");
  const auto header = WavHeader(640);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
  EXPECT_EQ(header[4] | header[5] << 8, 640 + 36);
  EXPECT_EQ(header[24] | header[25] << 8, 16000);
  EXPECT_EQ(header[40] | header[41] << 8, 640);
}

}  // namespace
}  // namespace aud0
