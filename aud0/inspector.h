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

// A stream is continuous when every timestamp step is one frame duration give or take this.
inline constexpr uint64_t kStepToleranceNs = 1'000'000;

struct StreamReport {
  uint64_t frames = 0;
  uint64_t first_ts_ns = 0;
  uint64_t last_ts_ns = 0;
  uint64_t gaps = 0;            // steps longer than a frame duration and the tolerance
  uint64_t largest_gap_ns = 0;  // the longest step, minus one frame duration
  uint64_t short_steps = 0;     // steps shorter than that, backwards ones included
  double sum_squares = 0;       // of samples scaled to full scale 1
  int32_t peak = 0;             // largest absolute sample

  double DurationSeconds() const;
  double RmsDbfs() const;
  double PeakDbfs() const;
};

// One place where a stream is not continuous: a gap or a short or backward timestamp step
// (offset of the record's timestamp), or a sequence break (offset of its sequence field).
struct Fault {
  enum class Kind { kGap, kShortStep, kBackwardStep, kSequenceBreak };
  Kind kind;
  uint64_t offset;
  loopcap::CaptureSource stream;
  int64_t size;  // steps: the step less one frame duration, in ns; breaks: records skipped
};

const char* FaultWord(Fault::Kind kind);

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
  const std::vector<Fault>& faults() const { return faults_; }
  // Every record valid so far, no sequence break and no timing fault.
  bool continuous() const { return faults_.empty(); }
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
  std::vector<Fault> faults_;
  std::optional<InspectError> error_;
};

// The report as text for people, or as one JSON object for scripts.
std::string FormatReport(const Inspector& inspector);
std::string FormatJsonReport(const Inspector& inspector);

// The header of a 16 kHz mono 16-bit WAV file with data_bytes of samples. It always has room
// for RF64's ds64 chunk: a JUNK chunk holds the place while the data fits a RIFF file (4 GiB
// less the header), and the same 80 bytes become an RF64 header when it does not.
inline constexpr size_t kWavHeaderBytes = 80;
inline constexpr uint64_t kRiffDataLimit = 0xFFFFFFFFull - (kWavHeaderBytes - 8);
std::array<uint8_t, kWavHeaderBytes> WavHeader(uint64_t data_bytes);

}  // namespace aud0
