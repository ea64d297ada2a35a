// A picture of a capture: one lane per stream on a real time axis, the level of every frame
// (RMS and peak, dBFS), gaps shaded and labelled, sequence breaks marked.
//
// The timeline keeps a fixed number of time bins and doubles their width whenever the
// capture outgrows them, so a 5 s and a 5 h capture take the same memory and each pixel
// column shows the range and the RMS of the frames it covers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "output/audio_frame.h"

namespace aud0 {

class LevelTimeline {
 public:
  static constexpr size_t kBins = 4096;
  static constexpr size_t kMaxMarks = 4096;

  struct Bin {
    uint32_t frames = 0;
    double sum_squares = 0;     // of the samples, full scale 1
    double min_frame_rms = 1;   // quietest frame's RMS (linear)
    double max_frame_peak = 0;  // loudest sample (linear)
  };
  struct Span {
    uint64_t from_ns, to_ns;
  };

  // Every valid record, in stream order, with its sequence number.
  void Add(const loopcap::AudioFrame& frame, uint32_t sequence);

  bool has(loopcap::CaptureSource source) const { return frames_[Index(source)] != 0; }
  uint64_t frames(loopcap::CaptureSource source) const { return frames_[Index(source)]; }
  uint64_t start_ns() const { return start_ns_; }
  uint64_t end_ns() const { return end_ns_; }
  uint64_t bin_ns() const { return bin_ns_; }
  const std::vector<Bin>& bins(loopcap::CaptureSource source) const { return bins_[Index(source)]; }
  // Stretches of a stream's time that no record covers, the longest ones kept.
  const std::vector<Span>& gaps(loopcap::CaptureSource source) const {
    return gaps_[Index(source)];
  }
  // Times of the records that follow a sequence break.
  const std::vector<uint64_t>& breaks() const { return breaks_; }

 private:
  static size_t Index(loopcap::CaptureSource source) {
    return source == loopcap::CaptureSource::kSystem ? 0 : 1;
  }
  void Widen();

  bool started_ = false;
  uint64_t start_ns_ = 0;
  uint64_t end_ns_ = 0;
  uint64_t bin_ns_ = 20'000'000;
  std::array<std::vector<Bin>, 2> bins_{std::vector<Bin>(kBins), std::vector<Bin>(kBins)};
  std::array<uint64_t, 2> frames_{};
  std::array<uint64_t, 2> last_ts_{};
  std::array<std::vector<Span>, 2> gaps_;
  std::vector<uint64_t> breaks_;
  bool has_sequence_ = false;
  uint32_t last_sequence_ = 0;
};

// Where things are in the picture, shared by the drawing and its tests.
struct PlotLayout {
  static constexpr int kWidth = 1600;
  static constexpr int kLeft = 80, kRight = 20, kTitleHeight = 44, kLaneHeight = 240, kLaneGap = 16,
                       kAxisHeight = 56;
  static constexpr double kFloorDbfs = -90;

  int lanes;
  int height() const { return kTitleHeight + lanes * (kLaneHeight + kLaneGap) + kAxisHeight; }
  int lane_top(int lane) const { return kTitleHeight + lane * (kLaneHeight + kLaneGap); }
  int plot_width() const { return kWidth - kLeft - kRight; }
  // The x of a time, given the span the picture shows.
  double X(uint64_t ns, uint64_t start_ns, uint64_t end_ns) const;
  // The y of a level in a lane.
  double Y(int lane, double dbfs) const;
};

// Draws the picture into a PNG file; false with a reason when it cannot be written.
bool WritePlot(const LevelTimeline& timeline, const std::string& title_name,
               const std::string& png_path, std::string* error);

}  // namespace aud0
