#include "inspector.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace aud0 {
namespace {

using loopcap::CaptureSource;
using loopcap::kRecordBytes;

constexpr uint64_t kFrameNs = 20'000'000;

uint64_t ReadLe(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

double Dbfs(double linear) { return linear > 0 ? 20 * std::log10(linear) : -INFINITY; }

}  // namespace

const char* FaultWord(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::kGap:
      return "gap";
    case Fault::Kind::kShortStep:
      return "short_step";
    case Fault::Kind::kBackwardStep:
      return "backward_step";
    case Fault::Kind::kSequenceBreak:
      return "sequence_break";
  }
  return "";
}

double StreamReport::DurationSeconds() const { return static_cast<double>(frames) * 0.02; }
double StreamReport::RmsDbfs() const {
  const double count = static_cast<double>(frames) * loopcap::kFrameSamples;
  return count > 0 ? Dbfs(std::sqrt(sum_squares / count)) : -INFINITY;
}
double StreamReport::PeakDbfs() const { return Dbfs(peak / 32768.0); }

std::optional<InspectError> Inspector::Check(const uint8_t* r, uint64_t offset) {
  struct Field {
    size_t at;
    size_t bytes;
    uint64_t expected;
    const char* name;
  };
  if (std::memcmp(r, "AUD0", 4) != 0) {
    return InspectError{offset, "bad magic (expected \"AUD0\"): lost sync or not an AUD0 stream"};
  }
  static constexpr Field kFields[] = {
      {4, 1, loopcap::kRecordVersion, "version"},
      {6, 1, 1, "channels"},
      {7, 1, 0, "reserved byte"},
      {8, 4, loopcap::kOutputSampleRate, "sample rate"},
      {12, 4, loopcap::kFrameSamples, "samples per frame"},
      {16, 4, loopcap::kRecordPayloadBytes, "payload bytes"},
  };
  for (const Field& f : kFields) {
    const uint64_t value = ReadLe(r + f.at, f.bytes);
    if (value != f.expected) {
      return InspectError{offset + f.at, std::string("bad ") + f.name + ": " +
                                             std::to_string(value) + ", expected " +
                                             std::to_string(f.expected)};
    }
  }
  const uint8_t stream = r[5];
  if (stream != 1 && stream != 2) {
    return InspectError{offset + 5,
                        "bad stream id " + std::to_string(stream) + " (1 system, 2 mic)"};
  }

  loopcap::AudioFrame frame;
  frame.source = static_cast<CaptureSource>(stream);
  frame.timestamp_ns = ReadLe(r + 20, 8);
  const auto sequence = static_cast<uint32_t>(ReadLe(r + 28, 4));
  if (last_sequence_ && sequence != static_cast<uint32_t>(*last_sequence_ + 1)) {
    ++sequence_breaks_;
    if (!first_break_offset_) first_break_offset_ = offset + 28;
    faults_.push_back(
        {Fault::Kind::kSequenceBreak, offset + 28, static_cast<CaptureSource>(r[5]),
         static_cast<int64_t>(static_cast<uint32_t>(sequence - *last_sequence_ - 1))});
  }
  last_sequence_ = sequence;

  StreamReport& s = streams_[stream - 1];
  if (s.frames == 0) {
    s.first_ts_ns = frame.timestamp_ns;
  } else {
    const uint64_t last = s.last_ts_ns;
    // Two's complement: a backward step reads as negative.
    const auto beyond = static_cast<int64_t>(frame.timestamp_ns - last - kFrameNs);
    const auto tolerance = static_cast<int64_t>(kStepToleranceNs);
    if (beyond < -tolerance) {
      ++s.short_steps;
      const bool backward = frame.timestamp_ns < last;
      faults_.push_back({backward ? Fault::Kind::kBackwardStep : Fault::Kind::kShortStep,
                         offset + 20, frame.source, beyond});
    } else if (beyond > tolerance) {
      ++s.gaps;
      s.largest_gap_ns = std::max(s.largest_gap_ns, static_cast<uint64_t>(beyond));
      faults_.push_back({Fault::Kind::kGap, offset + 20, frame.source, beyond});
    }
  }
  s.last_ts_ns = frame.timestamp_ns;
  ++s.frames;
  for (size_t i = 0; i < loopcap::kFrameSamples; ++i) {
    const auto sample = static_cast<int16_t>(ReadLe(r + 32 + 2 * i, 2));
    frame.samples[i] = sample;
    const double x = sample / 32768.0;
    s.sum_squares += x * x;
    s.peak = std::max(s.peak, std::abs(int32_t{sample}));
  }
  ++records_;
  if (sink_) sink_(frame, sequence);
  return std::nullopt;
}

std::optional<InspectError> Inspector::Feed(const uint8_t* data, size_t size) {
  while (!error_ && size > 0) {
    const size_t take = std::min(size, kRecordBytes - partial_size_);
    std::memcpy(partial_.data() + partial_size_, data, take);
    partial_size_ += take;
    data += take;
    size -= take;
    if (partial_size_ < kRecordBytes) break;
    error_ = Check(partial_.data(), offset_);
    offset_ += kRecordBytes;
    partial_size_ = 0;
  }
  return error_;
}

std::optional<InspectError> Inspector::Finish() {
  if (!error_ && partial_size_ != 0) {
    error_ = InspectError{offset_, "truncated record: " + std::to_string(partial_size_) +
                                       " of 672 bytes at the end of the stream"};
  }
  return error_;
}

std::string FormatReport(const Inspector& inspector) {
  std::string text = "records: " + std::to_string(inspector.records()) +
                     ", sequence breaks: " + std::to_string(inspector.sequence_breaks());
  if (inspector.first_break_offset()) {
    text += " (first at byte " + std::to_string(*inspector.first_break_offset()) + ")";
  }
  text += "\n";
  for (const CaptureSource source : {CaptureSource::kSystem, CaptureSource::kMic}) {
    const StreamReport& s = inspector.stream(source);
    if (s.frames == 0) continue;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s: %llu frames, %.2f s, timestamps %.3f..%.3f s, %llu gaps (largest %.1f ms), "
                  "%llu short steps, rms %.1f dBFS, peak %.1f dBFS\n",
                  loopcap::StreamWord(source), static_cast<unsigned long long>(s.frames),
                  s.DurationSeconds(), s.first_ts_ns / 1e9, s.last_ts_ns / 1e9,
                  static_cast<unsigned long long>(s.gaps), s.largest_gap_ns / 1e6,
                  static_cast<unsigned long long>(s.short_steps), s.RmsDbfs(), s.PeakDbfs());
    text += line;
  }
  text += inspector.continuous()
              ? "continuous: yes\n"
              : "continuous: no (" + std::to_string(inspector.faults().size()) +
                    " gaps, timing faults or sequence breaks; --json lists them)\n";
  return text;
}

std::string FormatJsonReport(const Inspector& inspector) {
  const auto number = [](double value) {
    if (!std::isfinite(value)) return std::string("null");
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return std::string(text);
  };
  std::string json = "{\"records\":" + std::to_string(inspector.records()) +
                     ",\"continuous\":" + (inspector.continuous() ? "true" : "false") +
                     ",\"sequence_breaks\":" + std::to_string(inspector.sequence_breaks()) +
                     ",\"streams\":{";
  bool first = true;
  for (const CaptureSource source : {CaptureSource::kSystem, CaptureSource::kMic}) {
    const StreamReport& s = inspector.stream(source);
    if (s.frames == 0) continue;
    if (!first) json += ',';
    first = false;
    json += std::string("\"") + loopcap::StreamWord(source) +
            "\":{\"frames\":" + std::to_string(s.frames) +
            ",\"first_ts_ns\":" + std::to_string(s.first_ts_ns) +
            ",\"last_ts_ns\":" + std::to_string(s.last_ts_ns) +
            ",\"gaps\":" + std::to_string(s.gaps) +
            ",\"largest_gap_ms\":" + number(s.largest_gap_ns / 1e6) +
            ",\"short_steps\":" + std::to_string(s.short_steps) +
            ",\"rms_dbfs\":" + number(s.RmsDbfs()) + ",\"peak_dbfs\":" + number(s.PeakDbfs()) + "}";
  }
  json += "},\"faults\":[";
  for (size_t i = 0; i < inspector.faults().size(); ++i) {
    const Fault& f = inspector.faults()[i];
    if (i > 0) json += ',';
    json += std::string("{\"kind\":\"") + FaultWord(f.kind) +
            "\",\"offset\":" + std::to_string(f.offset) + ",\"stream\":\"" +
            loopcap::StreamWord(f.stream) + "\",";
    json += f.kind == Fault::Kind::kSequenceBreak
                ? "\"records_skipped\":" + std::to_string(f.size)
                : "\"size_ms\":" + number(static_cast<double>(f.size) / 1e6);
    json += '}';
  }
  return json + "]}\n";
}

std::array<uint8_t, kWavHeaderBytes> WavHeader(uint64_t data_bytes) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  const auto put = [&h](size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) h[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  const bool rf64 = data_bytes > kRiffDataLimit;
  const uint64_t riff_size = data_bytes + kWavHeaderBytes - 8;
  std::memcpy(&h[0], rf64 ? "RF64" : "RIFF", 4);
  put(4, rf64 ? 0xFFFFFFFFu : riff_size, 4);
  std::memcpy(&h[8], "WAVE", 4);
  // ds64 (EBU Tech 3306) or a JUNK chunk of the same size that keeps its place.
  std::memcpy(&h[12], rf64 ? "ds64" : "JUNK", 4);
  put(16, 28, 4);
  if (rf64) {
    put(20, riff_size, 8);
    put(28, data_bytes, 8);
    put(36, data_bytes / 2, 8);  // samples of the one channel
    put(44, 0, 4);               // no table
  }
  std::memcpy(&h[48], "fmt ", 4);
  put(52, 16, 4);     // fmt chunk size
  put(56, 1, 2);      // PCM
  put(58, 1, 2);      // mono
  put(60, 16000, 4);  // rate
  put(64, 32000, 4);  // bytes per second
  put(68, 2, 2);      // block align
  put(70, 16, 2);     // bits
  std::memcpy(&h[72], "data", 4);
  put(76, rf64 ? 0xFFFFFFFFu : data_bytes, 4);
  return h;
}

}  // namespace aud0
