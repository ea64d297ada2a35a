// The contract every platform resampler transform meets, run through the resampler stage
// as the capture thread uses it: natively against the libsoxr transform, and under Wine
// against Media Foundation's resampler DSP.
#include "resampler_contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "capture/resampler_stage.h"

namespace loopcap {
namespace {

struct Fit {
  double amplitude;  // of the fitted sine, full scale = 1
  double sinad_db;   // fitted tone against everything else
  double late_s;     // how far the fitted sine lies behind the sine of the times given
};

// Least-squares fit of a sine of known frequency to (time in seconds, sample) points; what it
// does not explain is noise and distortion.
Fit FitTimedTone(const std::vector<std::pair<double, double>>& points, double frequency) {
  const double w = 2 * std::numbers::pi * frequency;
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (const auto& [t, x] : points) {
    const double s = std::sin(w * t), c = std::cos(w * t);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += x * s;
    xc += x * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double signal = 0, residual = 0;
  for (const auto& [t, x] : points) {
    const double fitted = a * std::sin(w * t) + b * std::cos(w * t);
    signal += fitted * fitted;
    residual += (x - fitted) * (x - fitted);
  }
  // a sin(wt) + b cos(wt) = r sin(w (t - late)).
  return {std::hypot(a, b), 10 * std::log10(signal / std::max(residual, 1e-30)),
          -std::atan2(b, a) / w};
}

Fit FitTone(const std::vector<int16_t>& samples, size_t begin, size_t end, double frequency,
            double rate) {
  std::vector<std::pair<double, double>> points;
  for (size_t i = begin; i < end; ++i) {
    points.emplace_back(static_cast<double>(i) / rate, samples[i] / 32768.0);
  }
  return FitTimedTone(points, frequency);
}

enum class Encoding { kFloat32, kInt16, kInt24, kInt32, kExtensibleInt32, kExtensibleFloat };

struct Source {
  MixFormat format;
  Encoding encoding;
};

Source MakeSource(Encoding encoding, uint16_t channels, uint32_t rate) {
  uint16_t bytes = encoding == Encoding::kInt16 ? 2 : encoding == Encoding::kInt24 ? 3 : 4;
  MixFormat f;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = static_cast<uint16_t>(bytes * 8);
  f.block_align = static_cast<uint16_t>(bytes * channels);
  f.avg_bytes_per_sec = rate * f.block_align;
  switch (encoding) {
    case Encoding::kFloat32:
      f.format_tag = kWaveFormatIeeeFloat;
      break;
    case Encoding::kExtensibleInt32:
      f.format_tag = kWaveFormatExtensible;
      f.valid_bits_per_sample = 24;
      f.sub_format = SubFormat::kPcm;
      break;
    case Encoding::kExtensibleFloat:
      f.format_tag = kWaveFormatExtensible;
      f.valid_bits_per_sample = 32;
      f.sub_format = SubFormat::kIeeeFloat;
      break;
    default:
      f.format_tag = kWaveFormatPcm;
  }
  return {f, encoding};
}

void PutSample(Encoding encoding, double value, uint8_t* out) {
  switch (encoding) {
    case Encoding::kFloat32:
    case Encoding::kExtensibleFloat: {
      const auto f = static_cast<float>(value);
      std::memcpy(out, &f, 4);
      break;
    }
    case Encoding::kInt16: {
      const auto v = static_cast<int16_t>(std::lround(std::clamp(value, -1.0, 0.99997) * 32768));
      std::memcpy(out, &v, 2);
      break;
    }
    case Encoding::kInt24: {
      const auto v =
          static_cast<int32_t>(std::lround(std::clamp(value, -1.0, 0.9999999) * 8388608));
      out[0] = static_cast<uint8_t>(v);
      out[1] = static_cast<uint8_t>(v >> 8);
      out[2] = static_cast<uint8_t>(v >> 16);
      break;
    }
    case Encoding::kInt32:
    case Encoding::kExtensibleInt32: {
      // 24 valid bits sit at the top of the 32-bit container.
      const auto v24 =
          static_cast<int32_t>(std::lround(std::clamp(value, -1.0, 0.9999999) * 8388608));
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(v24) << 8);
      std::memcpy(out, &v, 4);
      break;
    }
  }
}

// Runs seconds of a tone through a stage in 10 ms packets and drains it. channel_gain[c]
// scales the tone on channel c.
std::vector<int16_t> RunTone(const Source& source, uint32_t output_rate, double frequency,
                             double amplitude, double seconds,
                             const std::vector<double>& channel_gain) {
  ResamplerStage stage(CreatePlatformResamplerTransform());
  DiagnosticCode code = DiagnosticCode::kNone;
  EXPECT_TRUE(stage.Initialize(&source.format, output_rate, output_rate, &code));
  std::vector<int16_t> out;
  const auto consumer = [&out](const int16_t* samples, size_t count) {
    out.insert(out.end(), samples, samples + count);
  };
  const uint32_t rate = source.format.samples_per_sec;
  const size_t packet_frames = rate / 100;
  const size_t total = static_cast<size_t>(seconds * rate);
  const size_t sample_bytes = source.format.bits_per_sample / 8;
  std::vector<uint8_t> packet(packet_frames * source.format.block_align);
  for (size_t start = 0; start < total; start += packet_frames) {
    for (size_t f = 0; f < packet_frames; ++f) {
      const double t = static_cast<double>(start + f) / rate;
      const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * t);
      for (size_t c = 0; c < source.format.channels; ++c) {
        PutSample(source.encoding, v * channel_gain[c],
                  &packet[f * source.format.block_align + c * sample_bytes]);
      }
    }
    EXPECT_EQ(stage.Process(packet.data(), static_cast<uint32_t>(packet.size()), consumer),
              DiagnosticCode::kNone);
  }
  EXPECT_EQ(stage.Drain(consumer), DiagnosticCode::kNone);
  return out;
}

void ExpectTone(const std::vector<int16_t>& out, double expected_count, uint32_t output_rate,
                double frequency, double amplitude, double min_sinad_db) {
  ASSERT_GE(static_cast<double>(out.size()), expected_count * 0.99);
  ASSERT_LE(static_cast<double>(out.size()), expected_count * 1.01);
  // Past the filter's start-up, before the drained tail.
  const size_t begin = output_rate / 10, end = out.size() - output_rate / 10;
  const Fit fit = FitTone(out, begin, end, frequency, output_rate);
  EXPECT_NEAR(20 * std::log10(fit.amplitude / amplitude), 0.0, 0.1);
  EXPECT_GE(fit.sinad_db, min_sinad_db);
  ::testing::Test::RecordProperty("sinad_db", std::to_string(fit.sinad_db));
  std::printf("    %zu samples, level %+.3f dB, SINAD %.1f dB\n", out.size(),
              20 * std::log10(fit.amplitude / amplitude), fit.sinad_db);
}

TEST(ResamplerContract, StereoFloat48kTo16kKeepsFrequencyAndLevel) {
  const auto out = RunTone(MakeSource(Encoding::kFloat32, 2, 48000), 16000, 1000, 0.5, 2, {1, 1});
  ExpectTone(out, 32000, 16000, 1000, 0.5, 60);
}

TEST(ResamplerContract, ChannelsAreAveraged) {
  const auto out = RunTone(MakeSource(Encoding::kFloat32, 2, 48000), 16000, 440, 0.8, 1, {1, 0});
  ExpectTone(out, 16000, 16000, 440, 0.4, 60);
}

TEST(ResamplerContract, SurroundChannelsAreAveraged) {
  if (ResamplerKnownToRefuseSurround()) {
    GTEST_SKIP() << "Wine's resampler refuses more than two channels without a channel mask";
  }
  const auto six =
      RunTone(MakeSource(Encoding::kFloat32, 6, 48000), 48000, 440, 0.6, 1, {1, 1, 1, 0, 0, 0});
  ExpectTone(six, 48000, 48000, 440, 0.3, 60);
}

TEST(ResamplerContract, IntegerAndExtensibleFormats) {
  const struct {
    const char* label;
    Encoding encoding;
    uint32_t rate;
    uint32_t output_rate;
  } cases[] = {
      {"16-bit 44.1k to 48k", Encoding::kInt16, 44100, 48000},
      {"24-bit packed 48k to 16k", Encoding::kInt24, 48000, 16000},
      {"32-bit int 96k to 16k", Encoding::kInt32, 96000, 16000},
      {"extensible 24-in-32 PCM 48k to 48k", Encoding::kExtensibleInt32, 48000, 48000},
      {"extensible float 44.1k to 16k", Encoding::kExtensibleFloat, 44100, 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::printf("  %s\n", c.label);
    const auto out = RunTone(MakeSource(c.encoding, 2, c.rate), c.output_rate, 997, 0.5, 1, {1, 1});
    ExpectTone(out, c.output_rate, c.output_rate, 997, 0.5, 60);
  }
}

TEST(ResamplerContract, SameRateMono16StillRunsAndKeepsTheSignal) {
  const auto out = RunTone(MakeSource(Encoding::kInt16, 1, 16000), 16000, 1000, 0.25, 1, {1});
  ExpectTone(out, 16000, 16000, 1000, 0.25, 60);
}

TEST(ResamplerContract, OverRangeFloatClipsInsteadOfWrapping) {
  const auto out = RunTone(MakeSource(Encoding::kFloat32, 1, 16000), 16000, 100, 1.6, 1, {1});
  int16_t lowest = 0, highest = 0;
  for (const int16_t s : out) {
    lowest = std::min(lowest, s);
    highest = std::max(highest, s);
  }
  EXPECT_EQ(highest, 32767);
  EXPECT_EQ(lowest, -32768);
  // A wrapped sample would flip sign next to a clipped neighbour.
  for (size_t i = 1; i < out.size(); ++i) {
    ASSERT_LT(std::abs(int{out[i]} - int{out[i - 1]}), 30000) << i;
  }
}

// A transform that says how much it holds back lets every chunk be placed in time: a click
// must come out where it went in, whatever the filter delays and however it releases
// output. Reports the hold-back the chunk offsets stand for. (48 kHz on to 16 kHz: the
// echo-cancelled session's form.)
TEST(ResamplerContract, ChunkOffsetsPlaceAClickWhereItWasCaptured) {
  const struct {
    uint32_t input_rate, output_rate, final_rate;
  } cases[] = {{48000, 16000, 16000},
               {44100, 16000, 16000},
               {48000, 48000, 48000},
               {44100, 48000, 48000},
               {44100, 48000, 16000}};
  for (const auto [input_rate, output_rate, final_rate] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << input_rate << " to " << output_rate << " on to " << final_rate);
    const Source source = MakeSource(Encoding::kFloat32, 2, input_rate);
    ResamplerStage stage(CreatePlatformResamplerTransform());
    DiagnosticCode code = DiagnosticCode::kNone;
    ASSERT_TRUE(stage.Initialize(&source.format, output_rate, final_rate, &code));
    const size_t packet_frames = input_rate / 100;
    const size_t click_frame = input_rate / 2 + 37;  // 0.5 s and a bit, inside a packet
    double peak = 0, peak_time_ns = 0, hold_back_sum_ns = 0, hold_back_max_ns = 0;
    int packets = 0;
    bool knows = true;
    for (size_t start = 0; start < input_rate; start += packet_frames) {
      std::vector<uint8_t> packet(packet_frames * source.format.block_align, 0);
      for (size_t f = 0; f < packet_frames; ++f) {
        if (start + f == click_frame) {
          for (size_t c = 0; c < 2; ++c) PutSample(source.encoding, 0.9, &packet[f * 8 + c * 4]);
        }
      }
      const double packet_ns = 1e9 * static_cast<double>(start) / input_rate;
      const auto consumer = [&](const int16_t* samples, size_t count) {
        const double chunk_ns = packet_ns + static_cast<double>(stage.chunk_offset_ns());
        for (size_t i = 0; i < count; ++i) {
          if (std::abs(samples[i]) > peak) {
            peak = std::abs(samples[i]);
            peak_time_ns = chunk_ns + 1e9 * static_cast<double>(i) / output_rate;
          }
        }
        // How far behind the end of the packet the end of this chunk lies.
        const double behind_ns =
            packet_ns + 1e7 - chunk_ns - 1e9 * static_cast<double>(count) / output_rate;
        hold_back_sum_ns += behind_ns;
        hold_back_max_ns = std::max(hold_back_max_ns, behind_ns);
        ++packets;
      };
      ASSERT_EQ(stage.Process(packet.data(), static_cast<uint32_t>(packet.size()), consumer),
                DiagnosticCode::kNone);
      knows = knows && stage.knows_latency();
    }
    if (!knows) GTEST_SKIP() << "this platform's transform does not report its latency";
    const double click_ns = 1e9 * static_cast<double>(click_frame) / input_rate;
    EXPECT_NEAR(peak_time_ns, click_ns, 250'000);  // within 4 output samples
    std::printf(
        "    %u to %u Hz on to %u: click at %+.3f ms; chunks end %.2f ms behind their packet on "
        "average, %.2f ms at worst\n",
        input_rate, output_rate, final_rate, (peak_time_ns - click_ns) / 1e6,
        hold_back_sum_ns / packets / 1e6, hold_back_max_ns / 1e6);
  }
}

}  // namespace
}  // namespace loopcap

namespace loopcap {
namespace {

// Every chunk in time, not only where a click is: a low tone through packets of uneven sizes
// (a server's packets are not all alike), each output sample placed at its chunk's offset,
// must line up with the tone that went in, with no chunk out of place. Fails on a hold-back
// misjudged by a fraction of an output sample. Reports how far the tone lies off.
// (Media Foundation's resampler does not say what it holds back; the test skips there.)
TEST(ResamplerContract, ChunkOffsetsPlaceEveryChunkOfAToneInTime) {
  const struct {
    uint32_t input_rate, output_rate, final_rate;
  } cases[] = {{48000, 16000, 16000}, {96000, 16000, 16000}, {96000, 48000, 48000},
               {48000, 48000, 48000}, {44100, 16000, 16000}, {88200, 48000, 48000},
               {44100, 48000, 48000}, {44100, 48000, 16000}, {88200, 48000, 16000}};
  constexpr double kHz = 300;
  for (const auto [input_rate, output_rate, final_rate] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << input_rate << " to " << output_rate << " on to " << final_rate);
    const Source source = MakeSource(Encoding::kFloat32, 1, input_rate);
    ResamplerStage stage(CreatePlatformResamplerTransform());
    DiagnosticCode code = DiagnosticCode::kNone;
    ASSERT_TRUE(stage.Initialize(&source.format, output_rate, final_rate, &code));
    const size_t sizes[] = {441, 480, 7, 1000, 160};
    std::vector<std::pair<double, double>> placed;  // (s, sample)
    bool knows = true;
    size_t start = 0;
    for (size_t p = 0; start < input_rate; ++p) {
      const size_t frames = sizes[p % std::size(sizes)];
      std::vector<uint8_t> packet(frames * 4);
      for (size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(start + f) / input_rate;
        PutSample(source.encoding, 0.5 * std::sin(2 * std::numbers::pi * kHz * t), &packet[f * 4]);
      }
      const double packet_s = static_cast<double>(start) / input_rate;
      const auto consumer = [&](const int16_t* samples, size_t count) {
        const double chunk_s = packet_s + 1e-9 * static_cast<double>(stage.chunk_offset_ns());
        for (size_t i = 0; i < count; ++i) {
          placed.emplace_back(chunk_s + static_cast<double>(i) / output_rate, samples[i] / 32768.0);
        }
      };
      ASSERT_EQ(stage.Process(packet.data(), static_cast<uint32_t>(packet.size()), consumer),
                DiagnosticCode::kNone);
      knows = knows && stage.knows_latency();
      start += frames;
    }
    if (!knows) GTEST_SKIP() << "this platform's transform does not report its latency";
    std::erase_if(placed, [](const auto& point) { return point.first < 0.1; });  // settled
    const Fit fit = FitTimedTone(placed, kHz);
    const double late_us = fit.late_s * 1e6, rest_db = -fit.sinad_db;
    std::printf("    %u to %u Hz on to %u: the tone %+.1f us late, the rest %.1f dB below it\n",
                input_rate, output_rate, final_rate, late_us, rest_db);
    // Lower rates (and 44.1 to 48 kHz on to 16) go through filters whose delay is known
    // exactly; higher ones through libsoxr, whose reported hold-back is right to within 45 us
    // (less than an output sample).
    const bool exact = input_rate >= output_rate || final_rate < output_rate;
    EXPECT_LT(std::abs(late_us), exact ? 5.0 : 50.0);
    EXPECT_LT(rest_db, -80.0);  // no chunk out of its place
  }
}

}  // namespace
}  // namespace loopcap
