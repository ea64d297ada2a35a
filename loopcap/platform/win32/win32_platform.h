// The real Win32 services behind loopcap's ports: COM, Media Foundation, the multimedia
// class scheduler, the console, files and pipes, and the performance counter.
#pragma once

#include "ports/clock_port.h"
#include "ports/endpoint_port.h"
#include "ports/output_port.h"
#include "ports/process_port.h"

namespace loopcap::win32 {

class Win32AudioPlatform final : public AudioPlatform {
 public:
  std::unique_ptr<EndpointConnection> NewConnection() override;
  uint32_t CoInitializeEx() override;
  void CoUninitialize() override;
  uint32_t MFStartup() override;
  void MFShutdown() override;
  uintptr_t AvSetMmThreadCharacteristicsW() override;
  void AvRevertMmThreadCharacteristics(uintptr_t handle) override;
  void Sleep(uint64_t milliseconds) override;
};

class Win32Process final : public ProcessPort, public OutputPort {
 public:
  bool SetConsoleCtrlHandler(ConsoleControlRoutine routine) override;
  OutputHandle GetStdOutputHandle() override;
  uint32_t ReadStandardInput(uint8_t* buffer, uint32_t size, uint32_t* read) override;
  bool WaitNamedPipeW(const std::u16string& path, uint32_t timeout_ms) override;
  void Sleep(uint32_t milliseconds) override;
  OutputHandle CreateFileW(const std::u16string& path, CreateDisposition disposition) override;
  void CloseHandle(OutputHandle handle) override;
  void ExitProcess(uint32_t exit_code) override;
  uint32_t WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                     uint32_t* written) override;
};

class Win32PerformanceCounter final : public PerformanceCounterPort {
 public:
  uint64_t QueryPerformanceCounter() override;
  uint64_t QueryPerformanceFrequency() override;
};

}  // namespace loopcap::win32
