#include "ports/clock_port.h"

namespace loopcap {
namespace {
__extension__ typedef unsigned __int128 Uint128;
}  // namespace

uint64_t PerformanceCounterToNs(uint64_t counter, uint64_t frequency) {
  constexpr uint64_t kNanosPerSecond = 1000000000u;
  if (frequency == 0) return 0;
  const uint64_t seconds = counter / frequency;
  // remainder < frequency, so remainder * 1e9 fits in 128 bits whatever the frequency.
  const auto remainder_ns = static_cast<uint64_t>(static_cast<Uint128>(counter % frequency) *
                                                  kNanosPerSecond / frequency);
  return seconds * kNanosPerSecond + remainder_ns;
}

uint64_t MonotonicNowNs(PerformanceCounterPort& counter) {
  return PerformanceCounterToNs(counter.QueryPerformanceCounter(),
                                counter.QueryPerformanceFrequency());
}

}  // namespace loopcap
