// Captures every status line printed while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "diag/status_output.h"

namespace loopcap::testing {

class StatusCapture final : public StatusOutput {
 public:
  StatusCapture() { previous_ = SetStatusOutput(this); }
  ~StatusCapture() override { SetStatusOutput(previous_); }
  StatusCapture(const StatusCapture&) = delete;
  StatusCapture& operator=(const StatusCapture&) = delete;

  void WriteAndFlush(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(text);
  }
  // One entry per write call; each write is one whole line.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  StatusOutput* previous_ = nullptr;
};

}  // namespace loopcap::testing
