#include "app/stdin_stop.h"

#include <atomic>
#include <string_view>
#include <system_error>

#include "ports/running.h"

namespace loopcap {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

}  // namespace

bool StopLineReader::EndLine() {
  std::string_view text(line_);
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  const bool stop = !overlong_ && text == "stop";
  line_.clear();
  overlong_ = false;
  return stop;
}

bool StopLineReader::Feed(std::span<const uint8_t> bytes) {
  bool stop = false;
  for (const uint8_t byte : bytes) {
    const char c = static_cast<char>(byte);
    if (c == '\n' && after_cr_) {  // the LF of a CRLF: its line has ended at the CR
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      stop = EndLine() || stop;
    } else if (line_.size() < kLongestStdinLine) {
      line_ += c;
    } else {
      overlong_ = true;
    }
  }
  return stop;
}

bool StopLineReader::Finish() {
  after_cr_ = false;
  return EndLine();
}

StdinStopWatcher::StdinStopWatcher(ProcessPort& process)
    : done_(std::make_shared<std::atomic<bool>>(false)) {
  try {
    thread_ = std::thread([&process, done = done_] {
      StopLineReader reader;
      uint8_t buffer[kStdinReadBytes];
      for (;;) {
        uint32_t read = 0;
        const uint32_t status = process.ReadStandardInput(buffer, sizeof buffer, &read);
        if (status != 0 || read == 0) {
          if (reader.Finish()) g_running.exchange(false);
          break;
        }
        if (reader.Feed({buffer, read})) g_running.exchange(false);
      }
      done->store(true);
    });
  } catch (const std::system_error&) {
    // Without the thread the console events still stop the run.
  }
}

StdinStopWatcher::~StdinStopWatcher() {
  if (!thread_.joinable()) return;
  if (done_->load()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace loopcap
