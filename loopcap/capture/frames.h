// The two frame forms the capture threads produce: 20 ms at 16 kHz for the plain session
// (AudioFrame, the output record's content) and 10 ms at 48 kHz for echo cancellation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "diag/diagnostic.h"
#include "output/audio_frame.h"

namespace loopcap {

// What is known of the captured packet that completed a frame.
struct FrameTiming {
  uint64_t monotonic_ns = 0;     // when the packet was read (drain: when drained)
  uint64_t qpc_ns = 0;           // the packet's device position time; 0 if none
  uint64_t device_position = 0;  // device position in frames; 0 for drain output
  uint64_t sequence = 0;         // per-source frame number, set by PushFrame
  bool has_qpc = false;
  bool from_packet = false;
  bool discontinuity = false;
  bool connection_start = false;  // the first frame of a connection (a new device pair)
  bool timestamp_error = false;
};

inline constexpr uint32_t kInternalSampleRate = 48000;
inline constexpr size_t kInternalFrameSamples = 480;

struct InternalAudioFrame {
  CaptureSource source = CaptureSource::kSystem;
  uint64_t timestamp_ns = 0;
  std::array<int16_t, kInternalFrameSamples> samples{};
  FrameTiming timing;
};

// Two frames stamped this close to end to end follow on without a gap: the stamps of a
// continuous stream step by its filtered period, within microseconds of the nominal one.
inline constexpr uint64_t kFrameJoinToleranceNs = 1'000'000;

// Whether a frame stamped `stamp_ns` follows on from one that ended at `expected_ns`.
inline constexpr bool FollowsOn(uint64_t expected_ns, uint64_t stamp_ns) {
  return stamp_ns + kFrameJoinToleranceNs >= expected_ns &&
         stamp_ns <= expected_ns + kFrameJoinToleranceNs;
}

// Rate and frame length of each form, so code templated on the frame type finds them, and
// the rate its audio ends at: the echo-cancelled session converts its 48 kHz on to the
// output's 16 kHz.
template <typename Frame>
struct FrameForm;
template <>
struct FrameForm<AudioFrame> {
  static constexpr uint32_t kSampleRate = kOutputSampleRate;
  static constexpr uint32_t kFinalRate = kOutputSampleRate;
  static constexpr size_t kSamples = kFrameSamples;
  static constexpr uint64_t kDurationNs = 20'000'000;
};
template <>
struct FrameForm<InternalAudioFrame> {
  static constexpr uint32_t kSampleRate = kInternalSampleRate;
  static constexpr uint32_t kFinalRate = kOutputSampleRate;
  static constexpr size_t kSamples = kInternalFrameSamples;
  static constexpr uint64_t kDurationNs = 10'000'000;
};

}  // namespace loopcap
