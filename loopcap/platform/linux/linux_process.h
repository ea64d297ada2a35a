// The process port on Linux: signals in place of console control events, file descriptors
// in place of handles, and FIFOs in place of named pipes.
#pragma once

#include <string>

#include "ports/process_port.h"

namespace loopcap::linux_audio {

// How long an existing FIFO is given to find a reader, like the named-pipe wait.
inline constexpr uint32_t kFifoReaderWaitMs = 5000;
inline constexpr uint32_t kFifoPollMs = 20;

class LinuxProcess final : public ProcessPort {
 public:
  explicit LinuxProcess(uint32_t fifo_wait_ms = kFifoReaderWaitMs) : fifo_wait_ms_(fifo_wait_ms) {}
  // SIGINT, SIGTERM and SIGHUP call the routine as Ctrl-C does on Windows; SIGPIPE is
  // ignored so that a reader that goes away is a failed write, never the end of the process.
  bool SetConsoleCtrlHandler(ConsoleControlRoutine routine) override;
  OutputHandle GetStdOutputHandle() override;
  bool HasNamedPipes() const override { return false; }
  bool WaitNamedPipeW(const std::u16string&, uint32_t) override { return false; }
  void Sleep(uint32_t milliseconds) override;
  // A regular path is created or truncated (kCreateAlways) or must exist (kOpenExisting).
  // An existing FIFO is opened once a reader has it open, waiting up to 5000 ms.
  OutputHandle CreateFileW(const std::u16string& path, CreateDisposition disposition) override;
  void CloseHandle(OutputHandle handle) override;
  // _exit: no console sends close events here, but the port is the same.
  void ExitProcess(uint32_t exit_code) override;
  uint32_t ReadStandardInput(uint8_t* buffer, uint32_t size, uint32_t* read) override;  // read(0)

 private:
  uint32_t fifo_wait_ms_;
};

std::string Utf16ToUtf8(const std::u16string& text);
// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text);

}  // namespace loopcap::linux_audio
