// The AUD0 record: 20 ms of 16 kHz mono s16 of one stream behind a 32-byte packed header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "diag/diagnostic.h"

namespace loopcap {

inline constexpr uint32_t kOutputSampleRate = 16000;
inline constexpr size_t kFrameSamples = 320;
inline constexpr size_t kRecordHeaderBytes = 32;
inline constexpr size_t kRecordPayloadBytes = kFrameSamples * 2;
inline constexpr size_t kRecordBytes = kRecordHeaderBytes + kRecordPayloadBytes;
inline constexpr uint8_t kRecordVersion = 1;

struct AudioFrame {
  CaptureSource source = CaptureSource::kSystem;
  uint64_t timestamp_ns = 0;  // 0: not stamped; the writer stamps it
  std::array<int16_t, kFrameSamples> samples{};
};

using AudioRecord = std::array<uint8_t, kRecordBytes>;

// Lays the record out byte by byte, little-endian, whatever the host's layout rules.
void EncodeAudioRecord(const AudioFrame& frame, uint64_t timestamp_ns, uint32_t sequence,
                       AudioRecord& record);

}  // namespace loopcap
