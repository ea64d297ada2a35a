// Test doubles for loopcap's output and clock ports.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "ports/clock_port.h"
#include "ports/output_port.h"

namespace loopcap::testing {

class FakeOutput final : public OutputPort {
 public:
  uint32_t WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                     uint32_t* written) override {
    ++calls;
    last_handle = handle;
    if (!script.empty()) {
      const Step step = script.front();
      script.pop_front();
      if (step.error != 0) return step.error;
      if (step.max_bytes < size) size = step.max_bytes;
    }
    bytes.insert(bytes.end(), data, data + size);
    *written = size;
    return 0;
  }

  // One step per call: fail with error, or accept at most max_bytes (0: write nothing).
  struct Step {
    uint32_t error = 0;
    uint32_t max_bytes = UINT32_MAX;
  };
  std::deque<Step> script;
  std::vector<uint8_t> bytes;
  int calls = 0;
  OutputHandle last_handle = 0;
};

class FakeCounter final : public PerformanceCounterPort {
 public:
  uint64_t QueryPerformanceCounter() override { return counter; }
  uint64_t QueryPerformanceFrequency() override { return frequency; }
  uint64_t counter = 0;
  uint64_t frequency = 10'000'000;
};

}  // namespace loopcap::testing
