// How a capture thread survives device changes and recoverable platform errors: it filters
// bursts of device-change signals, and reconnects on a fixed schedule within a 60 s budget,
// announcing each attempt, the recovery or the failure on a CAPTURE_STATUS line.
#pragma once

#include <cstdint>

#include "capture/endpoint.h"
#include "diag/diagnostic.h"
#include "ports/clock_port.h"
#include "ports/endpoint_port.h"

namespace loopcap {

inline constexpr uint64_t kDeviceChangeWindowNs = 500'000'000;
// Attempts that fit the budget when every attempt waits its full delay: 0, 1, 2, 5, then
// 10 s each, the tenth cut to 2 s by the budget.
inline constexpr int32_t kMaxReconnectAttempts = 10;

class ReconnectPolicy {
 public:
  enum class Decision { kReconnect, kFatal };

  ReconnectPolicy(CaptureSource source, PerformanceCounterPort& clock, AudioPlatform& platform)
      : source_(source), clock_(clock), platform_(platform) {}

  // A device change signal: true when it ends the connection, false when it falls within
  // 500 ms of the last accepted one.
  bool AcceptDeviceChange();

  // The connection was lost with error (already released). kReconnect: the attempt line is
  // printed, the delay slept and the attempt counted. kFatal: error is what to record (a
  // failed line was printed if the budget ran out).
  Decision AfterLostConnection(DiagnosticError& error);

  // Activation failed during a reconnection. Releases the context in every case; on
  // kReconnect after printing the attempt line and before sleeping.
  Decision AfterFailedActivation(DiagnosticError& record, EndpointContext& context);

  // A new connection streams: prints the recovered line if a reconnection was in progress.
  void OnConnected();

  bool reconnecting() const { return reconnect_start_ns_ != 0; }
  int32_t attempt() const { return attempt_; }

  StatusDetail ReconnectSummary(int32_t attempt) const;

 private:
  uint64_t Now() const { return MonotonicNowNs(clock_); }
  void EmitReconnectLine(const char* message, StatusKind status, const DiagnosticError& record,
                         const StatusDetail& detail) const;

  CaptureSource source_;
  PerformanceCounterPort& clock_;
  AudioPlatform& platform_;
  int32_t attempt_ = 1;
  uint64_t reconnect_start_ns_ = 0;
  uint64_t last_device_change_ns_ = 0;
};

}  // namespace loopcap
