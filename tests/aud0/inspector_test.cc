#include "inspector.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "project_version.h"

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
  EXPECT_EQ(FormatJsonReport(inspector),
            "{\"records\":0,\"continuous\":true,\"sequence_breaks\":0,\"streams\":{},"
            "\"faults\":[]}\n");
  // RIFF with a JUNK chunk that keeps room for RF64's ds64 chunk (80 bytes in all).
  const auto header = WavHeader(640);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
  EXPECT_EQ(header[4] | header[5] << 8, 640 + 72);
  EXPECT_EQ(header[60] | header[61] << 8, 16000);
  EXPECT_EQ(header[76] | header[77] << 8, 640);
}

uint64_t Le(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

TEST(Inspector, EveryFaultIsListedWithItsOffset) {
  const auto S = CaptureSource::kSystem;
  const auto M = CaptureSource::kMic;
  const auto bytes = Stream({{S, 1000 * kMs, 0},
                             {S, 1020 * kMs + 900'000, 1},  // 0.9 ms late: still continuous
                             {S, 1060 * kMs, 2},            // a 19.1 ms gap
                             {M, 500 * kMs, 3},
                             {M, 510 * kMs, 4},     // short
                             {M, 400 * kMs, 5},     // backwards
                             {S, 1080 * kMs, 9}});  // 3 records skipped
  Inspector inspector;
  EXPECT_FALSE(FeedAll(inspector, bytes));
  EXPECT_FALSE(inspector.continuous());
  const auto& faults = inspector.faults();
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(faults[0].kind, Fault::Kind::kGap);
  EXPECT_EQ(faults[0].offset, 2 * 672u + 20);
  EXPECT_EQ(faults[0].size, static_cast<int64_t>(19'100'000));
  EXPECT_EQ(faults[1].kind, Fault::Kind::kShortStep);
  EXPECT_EQ(faults[1].offset, 4 * 672u + 20);
  EXPECT_EQ(faults[1].stream, M);
  EXPECT_EQ(faults[2].kind, Fault::Kind::kBackwardStep);
  EXPECT_EQ(faults[2].size, -130 * static_cast<int64_t>(kMs));
  EXPECT_EQ(faults[3].kind, Fault::Kind::kSequenceBreak);
  EXPECT_EQ(faults[3].offset, 6 * 672u + 28);
  EXPECT_EQ(faults[3].size, 3);
  const std::string json = FormatJsonReport(inspector);
  EXPECT_NE(json.find("\"continuous\":false"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"kind":"gap","offset":1364,"stream":"system","size_ms":19.100})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"kind":"sequence_break","offset":4060,"stream":"system",)"
                      R"("records_skipped":3})"),
            std::string::npos)
      << json;
}

// RIFF sizes are 32 bits: past them the same header becomes RF64, whose ds64 chunk carries
// the 64-bit sizes. Never a header whose sizes have wrapped.
TEST(WavHeader, RiffUpToItsLimitThenRf64) {
  const auto riff = WavHeader(kRiffDataLimit);
  EXPECT_EQ(std::string(riff.begin(), riff.begin() + 4), "RIFF");
  EXPECT_EQ(Le(&riff[4], 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(riff.begin() + 12, riff.begin() + 16), "JUNK");
  EXPECT_EQ(Le(&riff[76], 4), kRiffDataLimit);

  const uint64_t data = kRiffDataLimit + 640 * 1000;  // just past the limit
  const auto rf64 = WavHeader(data);
  EXPECT_EQ(std::string(rf64.begin(), rf64.begin() + 4), "RF64");
  EXPECT_EQ(Le(&rf64[4], 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(rf64.begin() + 8, rf64.begin() + 16), "WAVEds64");
  EXPECT_EQ(Le(&rf64[16], 4), 28u);
  EXPECT_EQ(Le(&rf64[20], 8), data + kWavHeaderBytes - 8);
  EXPECT_EQ(Le(&rf64[28], 8), data);
  EXPECT_EQ(Le(&rf64[36], 8), data / 2);
  EXPECT_EQ(std::string(rf64.begin() + 48, rf64.begin() + 52), "fmt ");
  EXPECT_EQ(Le(&rf64[60], 4), 16000u);
  EXPECT_EQ(std::string(rf64.begin() + 72, rf64.begin() + 76), "data");
  EXPECT_EQ(Le(&rf64[76], 4), 0xFFFFFFFFu);
}

// The program's exit status for every kind of input and output fault.
TEST(Aud0Program, ExitStatusTable) {
  const auto S = CaptureSource::kSystem;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "aud0-exit-test";
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, std::vector<uint8_t> bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const std::string valid = write("valid", Stream({{S, 0, 0}, {S, 20 * kMs, 1}, {S, 40 * kMs, 2}}));
  auto bad_field = Stream({{S, 0, 0}});
  bad_field[8] = 0x81;  // sample rate
  auto truncated = Stream({{S, 0, 0}, {S, 20 * kMs, 1}});
  truncated.resize(truncated.size() - 5);
  const struct {
    const char* name;
    std::string args;
    int status;
  } cases[] = {
      {"valid", valid, 0},
      {"valid, WAV files", valid + " --wav " + (dir / "out").string(), 0},
      {"gap", write("gap", Stream({{S, 0, 0}, {S, 45 * kMs, 1}})), 1},
      {"backward step", write("back", Stream({{S, 40 * kMs, 0}, {S, 0, 1}})), 1},
      {"short step", write("short", Stream({{S, 0, 0}, {S, 10 * kMs, 1}})), 1},
      {"sequence break", write("seq", Stream({{S, 0, 0}, {S, 20 * kMs, 2}})), 1},
      {"truncated record", write("trunc", truncated), 1},
      {"bad field", write("field", bad_field), 1},
      {"unwritable WAV path", valid + " --wav " + (dir / "no/such/dir/x").string(), 1},
      {"unwritable plot path", valid + " --plot " + (dir / "no/such/dir/x.png").string(), 1},
      {"missing plot value", valid + " --plot", 2},
      {"report to a full disk", valid + " > /dev/full", 1},
      {"missing value", "--wav", 2},
      {"unknown option", "--frobnicate " + valid, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = std::string(AUD0_BINARY) + " " + c.args + " 2>/dev/null" +
                                (c.args.find('>') == std::string::npos ? " >/dev/null" : "");
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "out-system.wav"), kWavHeaderBytes + 3 * 640u);
  std::filesystem::remove_all(dir);
}

// A host asks which version it has.
TEST(Aud0Binary, VersionIsPrintedOnStandardOutput) {
  FILE* pipe = popen((std::string(AUD0_BINARY) + " --version").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char text[64] = {};
  const size_t length = std::fread(text, 1, sizeof text - 1, pipe);
  const int raw = pclose(pipe);
  EXPECT_EQ(std::string(text, length), "aud0 " + std::string(kProjectVersion) + "\n");
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

}  // namespace
}  // namespace aud0
