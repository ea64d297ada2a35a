// The console and the files, pipes and standard handles the run sequence opens.
#pragma once

#include <cstdint>
#include <string>

#include "ports/output_port.h"

namespace loopcap {

enum class CreateDisposition : uint8_t { kCreateAlways, kOpenExisting };

// A console control routine: returns whether the event was handled.
using ConsoleControlRoutine = bool (*)(uint32_t control_type);

class ProcessPort {
 public:
  virtual ~ProcessPort() = default;
  // SetConsoleCtrlHandler(routine, TRUE).
  virtual bool SetConsoleCtrlHandler(ConsoleControlRoutine routine) = 0;
  // Whether \\.\pipe\ paths name pipes here (only Windows has them), and so whether the
  // program is loopcap.exe.
  virtual bool HasNamedPipes() const { return true; }
  // GetStdHandle(STD_OUTPUT_HANDLE); 0 or kInvalidOutputHandle when there is none.
  virtual OutputHandle GetStdOutputHandle() = 0;
  // WaitNamedPipeW(path, timeout): true when a pipe instance became available. Returns at
  // once, false, when no instance of the pipe exists at all.
  virtual bool WaitNamedPipeW(const std::u16string& path, uint32_t timeout_ms) = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
  // CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, null, disposition,
  // FILE_ATTRIBUTE_NORMAL, null): the handle or kInvalidOutputHandle.
  virtual OutputHandle CreateFileW(const std::u16string& path, CreateDisposition disposition) = 0;
  virtual void CloseHandle(OutputHandle handle) = 0;
  // ExitProcess(exit_code): does not return.
  virtual void ExitProcess(uint32_t exit_code) = 0;
  // ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, size, &read, null): 0 or the error
  // number; 0 with read 0 at the end of input. Blocks until input comes.
  virtual uint32_t ReadStandardInput(uint8_t* buffer, uint32_t size, uint32_t* read) = 0;
};

}  // namespace loopcap
