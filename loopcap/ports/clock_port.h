// The performance counter behind every timestamp and time limit of loopcap.
#pragma once

#include <cstdint>

namespace loopcap {

class PerformanceCounterPort {
 public:
  virtual ~PerformanceCounterPort() = default;
  virtual uint64_t QueryPerformanceCounter() = 0;
  virtual uint64_t QueryPerformanceFrequency() = 0;
};

// Nanoseconds of a counter value: whole seconds and the remainder converted apart, so the
// result is exact and nothing overflows for any frequency. 0 when the frequency is 0.
uint64_t PerformanceCounterToNs(uint64_t counter, uint64_t frequency);

// The monotonic clock: the counter's current value in nanoseconds.
uint64_t MonotonicNowNs(PerformanceCounterPort& counter);

}  // namespace loopcap
