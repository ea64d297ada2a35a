#include "platform/linux/posix_output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace loopcap::linux_audio {

uint32_t PosixOutputPort::WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                                    uint32_t* written) {
  for (;;) {
    const ssize_t result = ::write(static_cast<int>(handle), data, size);
    if (result >= 0) {
      *written = static_cast<uint32_t>(result);
      return 0;
    }
    if (errno != EINTR) return static_cast<uint32_t>(errno);
  }
}

uint32_t PosixOutputPort::WriteNoWait(OutputHandle handle, const uint8_t* data, uint32_t size,
                                      uint32_t* written) {
  // The kernel only reads through the vector.
  iovec vector{const_cast<uint8_t*>(data), size};
  for (;;) {
    const ssize_t result = ::pwritev2(static_cast<int>(handle), &vector, 1, -1, RWF_NOWAIT);
    if (result >= 0) {
      *written = static_cast<uint32_t>(result);
      return 0;
    }
    if (errno != EINTR) return static_cast<uint32_t>(errno);
  }
}

uint64_t MonotonicCounter::QueryPerformanceCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace loopcap::linux_audio
