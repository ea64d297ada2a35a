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

}  // namespace loopcap
