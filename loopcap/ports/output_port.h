// The calls the frame writer makes on its output handle.
#pragma once

#include <cstdint>

namespace loopcap {

using OutputHandle = uintptr_t;
// INVALID_HANDLE_VALUE as an integer.
inline constexpr OutputHandle kInvalidOutputHandle = ~OutputHandle{0};

class OutputPort {
 public:
  virtual ~OutputPort() = default;
  // WriteFile(handle, data, size, &written, null): 0 or the Win32 error number.
  virtual uint32_t WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                             uint32_t* written) = 0;
};

// A write that never waits for the reader, where the platform has one: on Linux,
// pwritev2(fd, {data, size}, 1, -1, RWF_NOWAIT), which pipes and sockets take and most files
// refuse. Windows has no such call on a pipe's writing end, and its programs have no such
// port.
class NoWaitOutputPort {
 public:
  virtual ~NoWaitOutputPort() = default;
  // 0 (with what was written) or errno: EAGAIN where the write would have waited,
  // EOPNOTSUPP where the handle takes no such write, anything a write may answer.
  virtual uint32_t WriteNoWait(OutputHandle handle, const uint8_t* data, uint32_t size,
                               uint32_t* written) = 0;
};

}  // namespace loopcap
