#include "status_output.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace loopcap {
namespace {

class StdioStandardError final : public StatusOutput {
 public:
  void WriteAndFlush(std::string_view text) override {
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
  }
};

// Null means standard error; constant-initialised so printing works from any static init.
constinit std::atomic<StatusOutput*> g_status_output{nullptr};

std::mutex& StatusLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

StatusOutput& StandardErrorOutput() {
  static StdioStandardError output;
  return output;
}

StatusOutput* SetStatusOutput(StatusOutput* output) { return g_status_output.exchange(output); }

void WriteStatusText(std::string_view text) {
  std::lock_guard<std::mutex> lock(StatusLock());
  StatusOutput* output = g_status_output.load();
  (output != nullptr ? *output : StandardErrorOutput()).WriteAndFlush(text);
}

}  // namespace loopcap
