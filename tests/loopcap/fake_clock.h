// A performance counter that moves only when a test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "ports/clock_port.h"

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

// Time passing on its own, for waits nothing else moves the clock for: 10 ms of the clock
// per millisecond of real time, from construction to destruction.
class ClockTicker {
 public:
  explicit ClockTicker(FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_.load()) {
            clock.AdvanceMs(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockTicker() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace loopcap::testing
