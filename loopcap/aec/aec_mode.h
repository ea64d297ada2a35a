// Which echo canceller the microphone stream goes through. The command line names these
// modes; the echo-cancelled session and its coordinator act on them.
#pragma once

#include <cstdint>

namespace loopcap {

enum class AecMode : int32_t { kOff = 0, kAuto = 1, kWebrtc = 2, kSystem = 3 };

}  // namespace loopcap
