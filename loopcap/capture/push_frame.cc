#include "capture/push_frame.h"

#include <array>
#include <mutex>

namespace loopcap {

uint64_t NextFrameSequence(CaptureSource source) {
  static std::mutex mutex;
  static std::array<uint64_t, 256> counters{};
  std::lock_guard<std::mutex> lock(mutex);
  return counters[static_cast<uint8_t>(source)]++;
}

}  // namespace loopcap
