// A console and file system for the run sequence: handles are numbers, every call is logged,
// and files are byte vectors.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_audio.h"
#include "ports/output_port.h"
#include "ports/process_port.h"

namespace loopcap::testing {

class FakeProcess final : public ProcessPort, public OutputPort, public NoWaitOutputPort {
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
  void ExitProcess(uint32_t exit_code) override { Log("ExitProcess " + std::to_string(exit_code)); }
  // Hands out stdin_chunks one per read, each when the test releases it (stdin_released
  // counts them), then the end of input.
  uint32_t ReadStandardInput(uint8_t* buffer, uint32_t size, uint32_t* read) override {
    std::unique_lock<std::mutex> lock(mutex_);
    stdin_changed_.wait(lock, [this] { return stdin_taken < stdin_released; });
    *read = 0;
    if (stdin_taken < stdin_chunks.size()) {
      const std::string& chunk = stdin_chunks[stdin_taken];
      *read = static_cast<uint32_t>(std::min<size_t>(chunk.size(), size));
      std::copy_n(chunk.begin(), *read, buffer);
    }
    ++stdin_taken;
    stdin_changed_.notify_all();
    return 0;
  }
  void ReleaseStdin(size_t reads) {
    std::lock_guard<std::mutex> lock(mutex_);
    stdin_released += reads;
    stdin_changed_.notify_all();
  }
  // Waits until the reader has taken `reads` reads.
  void AwaitStdinTaken(size_t reads) {
    std::unique_lock<std::mutex> lock(mutex_);
    stdin_changed_.wait(lock, [&] { return stdin_taken >= reads; });
  }

  uint32_t WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                     uint32_t* written) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++writes;
    if (fail_at_write != 0 && writes >= fail_at_write) return 232;  // ERROR_NO_DATA
    if (stall_at_write != 0 && writes == stall_at_write) {
      stalled = true;
      stall_changed_.notify_all();
      stall_changed_.wait(lock, [this] { return stall_released; });
      stalled = false;
      stall_changed_.notify_all();
    }
    auto& bytes = files[handle];
    bytes.insert(bytes.end(), data, data + size);
    *written = size;
    return 0;
  }

  // Answers with no_wait_pattern's steps in turn, over and over (none: takes everything).
  uint32_t WriteNoWait(OutputHandle handle, const uint8_t* data, uint32_t size,
                       uint32_t* written) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const NoWaitStep step = no_wait_pattern.empty()
                                ? NoWaitStep{}
                                : no_wait_pattern[no_wait_writes % no_wait_pattern.size()];
    ++no_wait_writes;
    if (step.error != 0) return step.error;
    size = std::min(size, step.max_bytes);
    auto& bytes = files[handle];
    bytes.insert(bytes.end(), data, data + size);
    *written = step.claimed != 0 ? step.claimed : size;
    return 0;
  }

  // Waits until at least `bytes` have been written to all handles together.
  void AwaitFirstBytes(size_t bytes) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t total = 0;
        for (const auto& [handle, data] : files) total += data.size();
        if (total >= bytes) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Waits until a write is stalled.
  void AwaitStall() {
    std::unique_lock<std::mutex> lock(mutex_);
    stall_changed_.wait(lock, [this] { return stalled; });
  }
  // Lets the stalled write finish and waits until it has returned.
  void ReleaseStall() {
    std::unique_lock<std::mutex> lock(mutex_);
    stall_released = true;
    stall_changed_.notify_all();
    stall_changed_.wait(lock, [this] { return !stalled; });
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
  int fail_at_write = 0;   // 0: never
  int stall_at_write = 0;  // 0: never; that write blocks until ReleaseStall
  // A write that never waits: fail with error (EAGAIN: it would have), or take at most
  // max_bytes (and say `claimed` were taken, when it is not 0).
  struct NoWaitStep {
    uint32_t error = 0;
    uint32_t max_bytes = UINT32_MAX;
    uint32_t claimed = 0;
  };
  std::vector<NoWaitStep> no_wait_pattern;
  size_t no_wait_writes = 0;
  bool stalled = false;
  bool stall_released = false;
  std::condition_variable stall_changed_;
  std::vector<std::string> stdin_chunks;
  size_t stdin_taken = 0;
  size_t stdin_released = 0;
  std::condition_variable stdin_changed_;
  ConsoleControlRoutine routine = nullptr;
  int pipe_appears_after_waits = 0;  // 0: the pipe never appears
  FakeClock clock;
};

}  // namespace loopcap::testing
