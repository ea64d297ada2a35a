// Where status lines go. Every printer composes its whole line first and hands it here;
// the single lock makes each line one unit on standard error, whichever threads print.
#pragma once

#include <string_view>

namespace loopcap {

class StatusOutput {
 public:
  virtual ~StatusOutput() = default;
  // Writes and flushes; failures are not reported (nobody could act on them).
  virtual void WriteAndFlush(std::string_view text) = 0;
};

// The C runtime's standard error stream. On Windows the caller puts it in binary mode
// first, so that "\n" is not written as "\r\n".
StatusOutput& StandardErrorOutput();

// Replaces the destination of every status line (tests capture them); returns the old one.
// Null restores standard error.
StatusOutput* SetStatusOutput(StatusOutput* output);

// Writes text as one unit under the lock shared by all status printers.
void WriteStatusText(std::string_view text);

}  // namespace loopcap
