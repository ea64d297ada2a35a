// Reads an AUD0 stream record by record, checks every header field and the shared
// sequence, and keeps per-stream figures: frames, duration, timestamp gaps, level.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "output/audio_frame.h"

namespace aud0 {

struct StreamReport {
  uint64_t frames = 0;
  uint64_t first_ts_ns = 0;
  uint64_t last_ts_ns = 0;
  uint64_t gaps = 0;            // steps longer than 1.5 frame durations
  uint64_t largest_gap_ns = 0;  // the longest step, minus one frame duration
  uint64_t short_steps = 0;     // steps shorter than one frame duration (never expected)
  double sum_squares = 0;       // of samples scaled to full scale 1
  int32_t peak = 0;             // largest absolute sample

  double DurationSeconds() const;
  double RmsDbfs() const;
  double PeakDbfs() const;
};

struct InspectError {
  uint64_t offset;  // byte offset of the record (or field) at fault
  std::string message;
};

class Inspector {
 public:
  // Called for every valid record, in stream order.
  using FrameSink = std::function<void(const loopcap::AudioFrame& frame, uint32_t sequence)>;

  explicit Inspector(FrameSink sink = nullptr) : sink_(std::move(sink)) {}

  // Consumes bytes; the first invalid record stops the inspection with an error.
  std::optional<InspectError> Feed(const uint8_t* data, size_t size);
  // The end of the stream: an incomplete last record is an error.
  std::optional<InspectError> Finish();

  uint64_t records() const { return records_; }
  uint64_t sequence_breaks() const { return sequence_breaks_; }
  std::optional<uint64_t> first_break_offset() const { return first_break_offset_; }
  const StreamReport& stream(loopcap::CaptureSource source) const {
    return streams_[source == loopcap::CaptureSource::kSystem ? 0 : 1];
  }

 private:
  std::optional<InspectError> Check(const uint8_t* record, uint64_t offset);

  FrameSink sink_;
  std::array<uint8_t, loopcap::kRecordBytes> partial_{};
  size_t partial_size_ = 0;
  uint64_t offset_ = 0;
  uint64_t records_ = 0;
  std::optional<uint32_t> last_sequence_;
  uint64_t sequence_breaks_ = 0;
  std::optional<uint64_t> first_break_offset_;
  std::array<StreamReport, 2> streams_{};
  std::optional<InspectError> error_;
};

// The report as text for people, or as one JSON object for scripts.
std::string FormatReport(const Inspector& inspector);
std::string FormatJsonReport(const Inspector& inspector);

// A 16 kHz mono 16-bit WAV header for data_bytes of samples.
std::array<uint8_t, 44> WavHeader(uint32_t data_bytes);

}  // namespace aud0
