#include "core/std_streams.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace pointer_relay {
namespace {

std::mutex& StreamLock(StdStream stream) {
  static std::mutex output_lock;
  static std::mutex error_lock;
  return stream == StdStream::kOutput ? output_lock : error_lock;
}

}  // namespace

uint32_t WriteAll(ProcessPlatform& process, StdStream stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(StreamLock(stream));
  while (!text.empty()) {
    const auto chunk =
        static_cast<uint32_t>(std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max()));
    uint32_t written = 0;
    const uint32_t error = process.WriteFile(stream, text.data(), chunk, &written);
    if (error != 0) return error;
    if (written == 0 || written > chunk) return kBrokenWriteError;
    text.remove_prefix(written);
  }
  return 0;
}

}  // namespace pointer_relay
