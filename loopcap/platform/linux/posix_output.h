// The output and clock ports on POSIX: write(2) and pwritev2(2) on a file descriptor, and
// CLOCK_MONOTONIC.
#pragma once

#include "ports/clock_port.h"
#include "ports/output_port.h"

namespace loopcap::linux_audio {

class PosixOutputPort final : public OutputPort, public NoWaitOutputPort {
 public:
  // The handle is a file descriptor; returns 0 or errno.
  uint32_t WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                     uint32_t* written) override;
  // pwritev2 with RWF_NOWAIT at the descriptor's own position; returns 0 or errno.
  uint32_t WriteNoWait(OutputHandle handle, const uint8_t* data, uint32_t size,
                       uint32_t* written) override;
};

// A performance counter that counts nanoseconds of CLOCK_MONOTONIC.
class MonotonicCounter final : public PerformanceCounterPort {
 public:
  uint64_t QueryPerformanceCounter() override;
  uint64_t QueryPerformanceFrequency() override { return 1'000'000'000; }
};

}  // namespace loopcap::linux_audio
