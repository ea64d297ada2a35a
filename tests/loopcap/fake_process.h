// A console and file system for the run sequence: handles are numbers, every call is logged,
// and files are byte vectors.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_audio.h"
#include "platform/output_port.h"
#include "platform/process_port.h"

namespace loopcap::testing {

class FakeProcess final : public ProcessPort, public OutputPort {
 public:
  bool SetConsoleCtrlHandler(ConsoleControlRoutine handler) override {
    Log("SetConsoleCtrlHandler");
    routine = handler;
    return true;
  }
  OutputHandle GetStdOutputHandle() override { return stdout_handle; }
  bool HasNamedPipes() const override { return has_named_pipes; }
  bool WaitNamedPipeW(const std::u16string& path, uint32_t timeout_ms) override {
    Log("WaitNamedPipeW " + Narrow(path) + " " + std::to_string(timeout_ms));
    return pipe_appears_after_waits > 0 && --pipe_appears_after_waits == 0;
  }
  void Sleep(uint32_t ms) override {
    Log("Sleep " + std::to_string(ms));
    clock.AdvanceMs(ms);
  }
  OutputHandle CreateFileW(const std::u16string& path, CreateDisposition disposition) override {
    Log(std::string("CreateFileW ") + Narrow(path) +
        (disposition == CreateDisposition::kOpenExisting ? " OPEN_EXISTING" : " CREATE_ALWAYS"));
    return create_fails ? kInvalidOutputHandle : kFileHandle;
  }
  void CloseHandle(OutputHandle handle) override { Log("CloseHandle " + std::to_string(handle)); }

  uint32_t WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                     uint32_t* written) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes;
    if (fail_at_write != 0 && writes >= fail_at_write) return 232;  // ERROR_NO_DATA
    auto& bytes = files[handle];
    bytes.insert(bytes.end(), data, data + size);
    *written = size;
    return 0;
  }

  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(entry);
  }
  static std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
  }

  static constexpr OutputHandle kStdoutHandle = 0x11;
  static constexpr OutputHandle kFileHandle = 0x22;
  std::mutex mutex_;
  std::vector<std::string> calls;
  std::map<OutputHandle, std::vector<uint8_t>> files;
  OutputHandle stdout_handle = kStdoutHandle;
  bool create_fails = false;
  bool has_named_pipes = true;
  int writes = 0;
  int fail_at_write = 0;  // 0: never
  ConsoleControlRoutine routine = nullptr;
  int pipe_appears_after_waits = 0;  // 0: the pipe never appears
  FakeClock clock;
};

}  // namespace loopcap::testing
