// One capture thread per source: it owns the source's endpoint connection, reads every
// packet, converts it, cuts frames into the session's queue, reports its health on
// CAPTURE_STATUS lines and reconnects after device changes and recoverable errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "capture/frame_queue.h"
#include "capture/frames.h"
#include "diag/diagnostic.h"
#include "ports/clock_port.h"
#include "ports/endpoint_port.h"
#include "ports/resampler_port.h"

namespace loopcap {

inline constexpr uint32_t kCaptureWaitMs = 200;
inline constexpr uint64_t kNoDataReportNs = 30'000'000'000;
inline constexpr uint64_t kFlagReportSpacingNs = 10'000'000'000;
inline constexpr uint64_t kEmptyWakeUpsLostNs = 2'000'000'000;

// What a capture thread needs from the platform.
struct CaptureServices {
  AudioPlatform* platform = nullptr;
  PerformanceCounterPort* clock = nullptr;
  std::function<std::unique_ptr<ResamplerTransform>()> make_transform;
};

struct CaptureThreadHandle {
  std::thread thread;
  std::future<DiagnosticError> startup;
  CaptureSource source = CaptureSource::kSystem;
};

// Starts the thread of the form of Frame (AudioFrame: 16 kHz, 320 samples; or
// InternalAudioFrame: 48 kHz, 480). active_threads is incremented before the thread
// exists. Throws std::system_error when the thread cannot be created.
template <typename Frame>
CaptureThreadHandle StartCaptureThread(CaptureSource source, FrameQueue<Frame>& queue,
                                       std::atomic<uint32_t>& active_threads,
                                       FirstErrorSlot& first_error,
                                       const CaptureServices& services);

}  // namespace loopcap
