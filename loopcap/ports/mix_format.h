// An endpoint's mix format (WAVEFORMATEX, with the WAVEFORMATEXTENSIBLE fields when the tag
// says so) as plain values, so the portable core can reason about it.
#pragma once

#include <cstdint>

namespace loopcap {

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

enum class SubFormat : uint8_t { kNone, kPcm, kIeeeFloat, kOther };

struct MixFormat {
  uint16_t format_tag = kWaveFormatIeeeFloat;
  uint16_t channels = 2;
  uint32_t samples_per_sec = 48000;
  uint32_t avg_bytes_per_sec = 48000 * 8;
  uint16_t block_align = 8;
  uint16_t bits_per_sample = 32;
  // Meaningful only with kWaveFormatExtensible.
  uint16_t valid_bits_per_sample = 0;
  uint32_t channel_mask = 0;
  SubFormat sub_format = SubFormat::kNone;
};

// Whether the samples are IEEE floats (plain or extensible), as the resampler declares them.
inline bool IsFloatFormat(const MixFormat& format) {
  return format.format_tag == kWaveFormatIeeeFloat ||
         (format.format_tag == kWaveFormatExtensible && format.sub_format == SubFormat::kIeeeFloat);
}

}  // namespace loopcap
