// The orderly stop a host can always send: a line "stop" on standard input. A host written
// for Node.js cannot send Ctrl-C or Ctrl-Break to a child on Windows, and its kill() ends the
// child at once, so without this its last frames and RECORDING_STOPPED would be lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "ports/process_port.h"

namespace loopcap {

// A line longer than this is no "stop" line; it is skipped to its end without being kept.
inline constexpr size_t kLongestStdinLine = 256;
inline constexpr uint32_t kStdinReadBytes = 256;

// Cuts standard input into lines (LF, CRLF or a lone CR) and recognises "stop" with any
// white space around it. Every other line, and anything that is not text, changes nothing.
class StopLineReader {
 public:
  // True once a "stop" line is complete among the bytes given so far.
  bool Feed(std::span<const uint8_t> bytes);
  // At the end of input: true when the unterminated last line says "stop".
  bool Finish();

 private:
  bool EndLine();

  std::string line_;
  bool overlong_ = false;
  bool after_cr_ = false;
};

// Reads standard input on a thread of its own until it ends or fails, and clears g_running
// at a "stop" line. End of input, a read error or no standard input at all change nothing.
class StdinStopWatcher {
 public:
  explicit StdinStopWatcher(ProcessPort& process);
  // Joins the thread when its input has ended; otherwise the thread is left in its read,
  // which the process's end finishes.
  ~StdinStopWatcher();
  StdinStopWatcher(const StdinStopWatcher&) = delete;
  StdinStopWatcher& operator=(const StdinStopWatcher&) = delete;

 private:
  // Whether the thread has finished reading; shared with it, since a detached thread may
  // outlive the watcher.
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

}  // namespace loopcap
