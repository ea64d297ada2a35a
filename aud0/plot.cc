#include "plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "inspector.h"

namespace aud0 {
namespace {

using loopcap::CaptureSource;

constexpr uint64_t kFrameNs = 20'000'000;

double Dbfs(double linear) {
  return linear > 0 ? std::max(20 * std::log10(linear), PlotLayout::kFloorDbfs)
                    : PlotLayout::kFloorDbfs;
}

struct Rgb {
  double r, g, b;
};
constexpr Rgb kBackground{1, 1, 1};
constexpr Rgb kLane{0.97, 0.97, 0.97};
constexpr Rgb kGrid{0.86, 0.86, 0.86};
constexpr Rgb kGap{0.78, 0.78, 0.78};
constexpr Rgb kEnvelope{0.62, 0.76, 0.93};
constexpr Rgb kRms{0.08, 0.28, 0.66};
constexpr Rgb kBreak{0.85, 0.1, 0.1};
constexpr Rgb kText{0.1, 0.1, 0.1};

void SetColor(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Whole pixels: many bins may share a column, and blended edges would smear them.
void FillRect(cairo_t* cr, Rgb c, double x0, double y0, double x1, double y1) {
  SetColor(cr, c);
  const double left = std::floor(x0), top = std::floor(y0);
  cairo_rectangle(cr, left, top, std::max(std::ceil(x1), left + 1) - left,
                  std::max(std::ceil(y1), top + 1) - top);
  cairo_fill(cr);
}

void Text(cairo_t* cr, double x, double y, const std::string& text, double size, double align = 0) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  SetColor(cr, kText);
  cairo_move_to(cr, x - align * extents.x_advance, y);
  cairo_show_text(cr, text.c_str());
}

std::string Seconds(double seconds) {
  char text[32];
  if (seconds >= 10 || seconds == std::floor(seconds)) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else {
    std::snprintf(text, sizeof text, "%.2g s", seconds);
  }
  return text;
}

// A tick step of 1, 2 or 5 times a power of ten that gives at most about ten ticks.
double TickStep(double seconds) {
  double step = 1e-3;
  for (;;) {
    for (const double m : {1.0, 2.0, 5.0}) {
      if (seconds / (step * m) <= 10) return step * m;
    }
    step *= 10;
  }
}

}  // namespace

void LevelTimeline::Add(const loopcap::AudioFrame& frame, uint32_t sequence) {
  const size_t s = Index(frame.source);
  const uint64_t ts = frame.timestamp_ns;
  if (!started_) {
    started_ = true;
    start_ns_ = ts;
  }
  if (has_sequence_ && sequence != static_cast<uint32_t>(last_sequence_ + 1)) {
    if (breaks_.size() >= kMaxMarks) {
      // Thin out evenly: at this density single marks are no longer told apart.
      for (size_t i = 0; i < breaks_.size() / 2; ++i) breaks_[i] = breaks_[2 * i];
      breaks_.resize(breaks_.size() / 2);
    }
    breaks_.push_back(ts);
  }
  has_sequence_ = true;
  last_sequence_ = sequence;

  if (frames_[s] != 0 && ts > last_ts_[s] + kFrameNs + kStepToleranceNs) {
    auto& gaps = gaps_[s];
    if (gaps.size() >= kMaxMarks) {
      // Keep the longer half: the shorter ones are narrower than a pixel by now.
      std::nth_element(
          gaps.begin(), gaps.begin() + kMaxMarks / 2, gaps.end(),
          [](const Span& a, const Span& b) { return a.to_ns - a.from_ns > b.to_ns - b.from_ns; });
      gaps.resize(kMaxMarks / 2);
    }
    gaps.push_back({last_ts_[s] + kFrameNs, ts});
  }
  last_ts_[s] = ts;
  ++frames_[s];
  end_ns_ = std::max(end_ns_, ts + kFrameNs);

  double sum = 0;
  int32_t peak = 0;
  for (const int16_t sample : frame.samples) {
    const double x = sample / 32768.0;
    sum += x * x;
    peak = std::max(peak, std::abs(int32_t{sample}));
  }
  // Records of the other stream from before the first one go into the first bin.
  const uint64_t offset = ts > start_ns_ ? ts - start_ns_ : 0;
  while (offset / bin_ns_ >= kBins) Widen();
  Bin& bin = bins_[s][offset / bin_ns_];
  const double rms = std::sqrt(sum / loopcap::kFrameSamples);
  bin.min_frame_rms = bin.frames == 0 ? rms : std::min(bin.min_frame_rms, rms);
  bin.max_frame_peak = std::max(bin.max_frame_peak, peak / 32768.0);
  bin.sum_squares += sum;
  ++bin.frames;
}

void LevelTimeline::Widen() {
  bin_ns_ *= 2;
  for (auto& bins : bins_) {
    for (size_t i = 0; i < kBins / 2; ++i) {
      const Bin a = bins[2 * i], b = bins[2 * i + 1];
      Bin merged;
      merged.frames = a.frames + b.frames;
      merged.sum_squares = a.sum_squares + b.sum_squares;
      merged.min_frame_rms = a.frames == 0   ? b.min_frame_rms
                             : b.frames == 0 ? a.min_frame_rms
                                             : std::min(a.min_frame_rms, b.min_frame_rms);
      merged.max_frame_peak = std::max(a.max_frame_peak, b.max_frame_peak);
      bins[i] = merged;
    }
    std::fill(bins.begin() + kBins / 2, bins.end(), Bin{});
  }
}

double PlotLayout::X(uint64_t ns, uint64_t start_ns, uint64_t end_ns) const {
  const double span = static_cast<double>(std::max<uint64_t>(end_ns - start_ns, 1));
  const double at = ns > start_ns ? static_cast<double>(ns - start_ns) : 0.0;
  return kLeft + plot_width() * std::min(at / span, 1.0);
}

double PlotLayout::Y(int lane, double dbfs) const {
  const double level = std::clamp(dbfs, kFloorDbfs, 0.0);
  return lane_top(lane) + kLaneHeight * (level / kFloorDbfs);
}

bool WritePlot(const LevelTimeline& timeline, const std::string& title_name,
               const std::string& png_path, std::string* error) {
  std::vector<CaptureSource> lanes;
  for (const CaptureSource source : {CaptureSource::kSystem, CaptureSource::kMic}) {
    if (timeline.has(source)) lanes.push_back(source);
  }
  const PlotLayout layout{std::max<int>(1, static_cast<int>(lanes.size()))};
  const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, PlotLayout::kWidth, layout.height()),
      &cairo_surface_destroy);
  const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()),
                                                                   &cairo_destroy);
  cairo_t* cr = context.get();
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  FillRect(cr, kBackground, 0, 0, PlotLayout::kWidth, layout.height());

  const uint64_t start = timeline.start_ns();
  const uint64_t end = std::max(timeline.end_ns(), start + 1);
  const double seconds = static_cast<double>(end - start) / 1e9;
  std::string title = title_name + "  -  " + Seconds(seconds);
  for (const CaptureSource source : lanes) {
    title += std::string("  -  ") + loopcap::StreamWord(source) + ": " +
             std::to_string(timeline.frames(source)) + " frames";
  }
  Text(cr, PlotLayout::kLeft, 28, title, 17);

  const double plot_right = PlotLayout::kLeft + layout.plot_width();
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    const int l = static_cast<int>(lane);
    const double top = layout.lane_top(l), bottom = top + PlotLayout::kLaneHeight;
    FillRect(cr, kLane, PlotLayout::kLeft, top, plot_right, bottom);
    for (int db = 0; db >= PlotLayout::kFloorDbfs; db -= 20) {
      FillRect(cr, kGrid, PlotLayout::kLeft, layout.Y(l, db), plot_right, layout.Y(l, db) + 1);
      Text(cr, PlotLayout::kLeft - 8, layout.Y(l, db) + 4, std::to_string(db), 11, 1);
    }
    Text(cr, 10, top + PlotLayout::kLaneHeight / 2.0, "dBFS", 12);
    for (const auto& gap : timeline.gaps(lanes[lane])) {
      const double x0 = layout.X(gap.from_ns, start, end);
      const double x1 = std::max(layout.X(gap.to_ns, start, end), x0 + 1);
      FillRect(cr, kGap, x0, top, x1, bottom);
      if (x1 - x0 >= 36) {
        Text(cr, (x0 + x1) / 2, top + 16,
             Seconds(static_cast<double>(gap.to_ns - gap.from_ns) / 1e9), 11, 0.5);
      }
    }
    const auto& bins = timeline.bins(lanes[lane]);
    for (size_t i = 0; i < bins.size(); ++i) {
      const LevelTimeline::Bin& bin = bins[i];
      if (bin.frames == 0) continue;
      const uint64_t t0 = start + i * timeline.bin_ns();
      const double x0 = layout.X(t0, start, end);
      const double x1 = std::max(layout.X(t0 + timeline.bin_ns(), start, end), x0 + 1);
      FillRect(cr, kEnvelope, x0, layout.Y(l, Dbfs(bin.max_frame_peak)), x1,
               layout.Y(l, Dbfs(bin.min_frame_rms)) + 1);
      const double rms = std::sqrt(bin.sum_squares / (bin.frames * 320.0));
      const double y = layout.Y(l, Dbfs(rms));
      FillRect(cr, kRms, x0, y - 1, x1, y + 1);
    }
    Text(cr, PlotLayout::kLeft + 6, top + 16, loopcap::StreamWord(lanes[lane]), 13);
  }
  const double lanes_bottom = layout.lane_top(layout.lanes) - PlotLayout::kLaneGap;
  for (const uint64_t at : timeline.breaks()) {
    const double x = layout.X(at, start, end);
    FillRect(cr, kBreak, x - 1, PlotLayout::kTitleHeight, x + 1, lanes_bottom);
  }

  const double step = TickStep(seconds);
  for (double t = 0; t <= seconds + 1e-9; t += step) {
    const double x = layout.X(start + static_cast<uint64_t>(t * 1e9), start, end);
    FillRect(cr, kText, x, lanes_bottom, x + 1, lanes_bottom + 6);
    Text(cr, x, lanes_bottom + 20, Seconds(t), 11, 0.5);
  }
  Text(cr, PlotLayout::kLeft + layout.plot_width() / 2.0, lanes_bottom + 42,
       "time since the first record (sequence breaks in red, gaps shaded)", 12, 0.5);

  cairo_surface_flush(surface.get());
  const cairo_status_t status = cairo_surface_write_to_png(surface.get(), png_path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace aud0
