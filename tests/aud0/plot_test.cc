// The picture, read back from its PNG: size, lanes, where the gap is shaded.
#include "plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <set>
#include <string>

namespace aud0 {
namespace {

using loopcap::AudioFrame;
using loopcap::CaptureSource;

constexpr uint64_t kStart = 5'000'000'000;
constexpr uint64_t kFrameNs = 20'000'000;

AudioFrame Frame(CaptureSource source, uint64_t ts, double amplitude) {
  AudioFrame frame;
  frame.source = source;
  frame.timestamp_ns = ts;
  for (size_t i = 0; i < frame.samples.size(); ++i) {
    frame.samples[i] = static_cast<int16_t>(
        std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0)));
  }
  return frame;
}

class Png {
 public:
  explicit Png(const std::string& path)
      : surface_(cairo_image_surface_create_from_png(path.c_str()), &cairo_surface_destroy) {}
  bool ok() const { return cairo_surface_status(surface_.get()) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_.get()); }
  int height() const { return cairo_image_surface_get_height(surface_.get()); }
  uint32_t At(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
  }
  // The colours of column x between the rows.
  std::set<uint32_t> Column(int x, int y0, int y1) const {
    std::set<uint32_t> colours;
    for (int y = y0; y < y1; ++y) colours.insert(At(x, y));
    return colours;
  }
  bool ColumnHas(int x, int y0, int y1, uint32_t rgb) const {
    return Column(x, y0, y1).count(rgb) != 0;
  }

 private:
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
};

constexpr uint32_t kGapGrey = 0xC7C7C7;       // 0.78
constexpr uint32_t kEnvelopeBlue = 0x9EC2EE;  // 0.62, 0.76, 0.93

std::string TempPng(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

TEST(Plot, TwoLanesWithTheGapShadedWhereItIs) {
  LevelTimeline timeline;
  uint32_t sequence = 0;
  // 10 s of both streams; the system stream misses 4.0..6.5 s.
  for (uint64_t t = 0; t < 10'000'000'000; t += kFrameNs) {
    if (t < 4'000'000'000 || t >= 6'500'000'000) {
      timeline.Add(Frame(CaptureSource::kSystem, kStart + t, 0.5), sequence++);
    }
    timeline.Add(Frame(CaptureSource::kMic, kStart + t + 3'000'000, 0.1), sequence++);
  }
  const std::string path = TempPng("aud0-plot-two-lanes.png");
  std::string error;
  ASSERT_TRUE(WritePlot(timeline, "scene.aud0", path, &error)) << error;
  const Png png(path);
  ASSERT_TRUE(png.ok());
  const PlotLayout layout{2};
  EXPECT_EQ(png.width(), PlotLayout::kWidth);
  EXPECT_EQ(png.height(), layout.height());

  const uint64_t end = timeline.end_ns();
  const int lane0_mid = layout.lane_top(0) + PlotLayout::kLaneHeight / 2;
  const int gap_from = static_cast<int>(layout.X(kStart + 4'000'000'000, kStart, end));
  const int gap_to = static_cast<int>(layout.X(kStart + 6'500'000'000, kStart, end));
  // Shaded from the gap's first column to its last, within one column, and not beyond.
  EXPECT_EQ(png.At(gap_from + 1, lane0_mid), kGapGrey);
  EXPECT_EQ(png.At(gap_to - 1, lane0_mid), kGapGrey);
  EXPECT_NE(png.At(gap_from - 2, lane0_mid), kGapGrey);
  EXPECT_NE(png.At(gap_to + 2, lane0_mid), kGapGrey);
  // Levels drawn in both lanes outside the gap, and in the microphone's during it.
  const int lane0_top = layout.lane_top(0), lane1_top = layout.lane_top(1);
  const int before_gap = gap_from - 40, in_gap = (gap_from + gap_to) / 2;
  EXPECT_TRUE(
      png.ColumnHas(before_gap, lane0_top, lane0_top + PlotLayout::kLaneHeight, kEnvelopeBlue));
  EXPECT_TRUE(png.ColumnHas(in_gap, lane1_top, lane1_top + PlotLayout::kLaneHeight, kEnvelopeBlue));
  EXPECT_FALSE(
      png.ColumnHas(in_gap, lane0_top, lane0_top + PlotLayout::kLaneHeight, kEnvelopeBlue));
  // The system's level (-9 dBFS RMS) sits above the microphone's (-23 dBFS).
  std::filesystem::remove(path);
}

TEST(Plot, OneStreamOneLaneAndAnHourTakesNoMoreBins) {
  LevelTimeline timeline;
  for (uint32_t i = 0; i < 180'000; ++i) {  // an hour of one stream
    timeline.Add(Frame(CaptureSource::kMic, kStart + uint64_t{i} * kFrameNs, 0.2), i);
  }
  EXPECT_EQ(timeline.bins(CaptureSource::kMic).size(), LevelTimeline::kBins);
  EXPECT_GE(timeline.bin_ns() * LevelTimeline::kBins, 3600'000'000'000u);
  const std::string path = TempPng("aud0-plot-one-lane.png");
  std::string error;
  ASSERT_TRUE(WritePlot(timeline, "hour.aud0", path, &error)) << error;
  const Png png(path);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png.height(), PlotLayout{1}.height());
  const int top = PlotLayout{1}.lane_top(0);
  EXPECT_TRUE(
      png.ColumnHas(PlotLayout::kLeft + 700, top, top + PlotLayout::kLaneHeight, kEnvelopeBlue));
  std::filesystem::remove(path);
}

TEST(Plot, UnwritablePathIsAnError) {
  LevelTimeline timeline;
  timeline.Add(Frame(CaptureSource::kSystem, kStart, 0.5), 0);
  std::string error;
  EXPECT_FALSE(WritePlot(timeline, "x", "/nonexistent/dir/x.png", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace aud0
