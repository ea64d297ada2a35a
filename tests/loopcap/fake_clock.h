// A performance counter that moves only when a test says so.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock_port.h"

namespace loopcap::testing {

constexpr uint64_t kTicksPerMs = 10'000;  // the fake counter runs at 10 MHz

class FakeClock final : public PerformanceCounterPort {
 public:
  uint64_t QueryPerformanceCounter() override { return ticks.load(); }
  uint64_t QueryPerformanceFrequency() override { return 10'000'000; }
  void AdvanceMs(uint64_t ms) { ticks.fetch_add(ms * kTicksPerMs); }
  uint64_t NowMs() const { return ticks.load() / kTicksPerMs; }
  std::atomic<uint64_t> ticks{1'000 * kTicksPerMs};
};

}  // namespace loopcap::testing
