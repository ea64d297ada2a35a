// Test doubles for pointer-relay's ports: a process whose streams are strings and whose
// exit unwinds the test with the status, a scripted hook platform and a fake clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ports/ports.h"

namespace pointer_relay::testing {

// Thrown by FakeProcess::ExitProcess so the code under test stops where the real process
// would end.
struct ProcessExited {
  uint32_t status;
};

class FakeProcess : public ProcessPlatform {
 public:
  uint32_t WriteFile(StdStream stream, const char* data, uint32_t size,
                     uint32_t* written) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& failures = stream == StdStream::kOutput ? output_write_failures : error_write_failures;
    if (!failures.empty()) {
      const uint32_t error = failures.front();
      failures.pop_front();
      if (error != 0) return error;
    }
    const uint32_t accepted = max_chunk != 0 && size > max_chunk ? max_chunk : size;
    (stream == StdStream::kOutput ? output : error_output).append(data, accepted);
    *written = accepted;
    return 0;
  }
  uint32_t GetCurrentProcessId() override { return pid; }
  uint32_t SetConsoleCtrlHandler(ConsoleControlHandler* handler) override {
    console_handler = handler;
    return console_handler_error;
  }
  [[noreturn]] void ExitProcess(uint32_t status) override { throw ProcessExited{status}; }

  std::vector<std::string> OutputLines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(output.substr(start, end - start));
    }
    return lines;
  }

  std::mutex mutex_;
  std::string output;
  std::string error_output;
  // Per write call, in order: 0 lets the write through, anything else fails it.
  std::deque<uint32_t> output_write_failures;
  std::deque<uint32_t> error_write_failures;
  uint32_t max_chunk = 0;  // 0: whole writes; otherwise writes are cut to this size
  uint32_t pid = 4242;
  uint32_t console_handler_error = 0;
  ConsoleControlHandler* console_handler = nullptr;
};

// Runs a function when sleeping, so a test can act between two heartbeats.
class FakeClock : public ClockPlatform {
 public:
  uint64_t MonotonicNowNs() override { return now_ns; }
  void Sleep(uint64_t milliseconds) override {
    sleeps.push_back(milliseconds);
    now_ns += milliseconds * 1000000u + extra_ns_per_sleep;
    if (on_sleep) on_sleep();
  }

  uint64_t now_ns = 5'000'000'000u;
  uint64_t extra_ns_per_sleep = 0;
  std::vector<uint64_t> sleeps;
  std::function<void()> on_sleep;
};

// Records every call; GetMessageW plays a script in which each step may first deliver
// mouse records to the installed procedure, as the system does inside GetMessageW.
class FakeHookPlatform : public HookPlatform {
 public:
  struct HookCall {
    int code;
    uintptr_t wparam;
    std::optional<LowLevelMouseRecord> record;  // empty: lparam is null
  };
  struct Step {
    std::vector<HookCall> hook_calls;
    int32_t result = 1;         // what GetMessageW returns after the calls
    uint32_t message = 0x0400;  // the message it fills in (a thread message: no window)
  };

  bool PeekMessageW() override {
    calls.push_back("PeekMessageW");
    return false;
  }
  ModuleHandle GetModuleHandleW() override {
    calls.push_back("GetModuleHandleW");
    return kModule;
  }
  HookHandle SetWindowsHookExW(LowLevelHookProc proc, ModuleHandle module) override {
    calls.push_back("SetWindowsHookExW");
    installed_proc = proc;
    installed_module = module;
    const HookHandle result = install_result;
    if (next_install_result) install_result = *next_install_result;
    return result;
  }
  uint32_t GetLastError() override {
    calls.push_back("GetLastError");
    return last_error;
  }
  int32_t GetMessageW(PlatformMessage* message) override {
    calls.push_back("GetMessageW");
    if (script.empty()) return 0;
    Step step = std::move(script.front());
    script.pop_front();
    for (const HookCall& call : step.hook_calls) Deliver(call);
    message->message = step.message;
    return step.result;
  }
  bool TranslateMessage(const PlatformMessage&) override {
    calls.push_back("TranslateMessage");
    return false;
  }
  intptr_t DispatchMessageW(const PlatformMessage&) override {
    calls.push_back("DispatchMessageW");
    return 0;
  }
  bool UnhookWindowsHookEx(HookHandle hook) override {
    calls.push_back("UnhookWindowsHookEx");
    unhooked = hook;
    return true;
  }
  intptr_t CallNextHookEx(int code, uintptr_t wparam, intptr_t lparam) override {
    next_hook_calls.push_back({code, wparam, lparam});
    return next_hook_result;
  }
  uint64_t GetSystemTimePreciseAsFileTime() override { return filetime; }
  int16_t GetAsyncKeyState(int32_t virtual_key) override {
    key_state_calls.push_back(virtual_key);
    return keys_up.count(virtual_key) != 0 ? int16_t{0} : static_cast<int16_t>(0x8000);
  }

  uint32_t GetCurrentThreadId() override { return kThreadId; }
  bool PostThreadMessageW(uint32_t thread_id, uint32_t message) override {
    calls.push_back("PostThreadMessageW " + std::to_string(thread_id) + " " +
                    std::to_string(message));
    return true;
  }
  bool GetCursorPos(int32_t* x, int32_t* y) override {
    *x = cursor_x;
    *y = cursor_y;
    return true;
  }

  intptr_t Deliver(const HookCall& call) {
    LowLevelMouseRecord record = call.record.value_or(LowLevelMouseRecord{});
    const intptr_t lparam = call.record ? reinterpret_cast<intptr_t>(&record) : 0;
    return installed_proc(call.code, call.wparam, lparam);
  }

  static constexpr ModuleHandle kModule = 0x400000;
  static constexpr uint32_t kThreadId = 77;
  int32_t cursor_x = 0;
  int32_t cursor_y = 0;
  std::vector<std::string> calls;
  // Buttons the system says are up; every other one reads as down.
  std::set<int32_t> keys_up;
  std::vector<int32_t> key_state_calls;
  std::deque<Step> script;
  HookHandle install_result = 0x1234;
  std::optional<HookHandle> next_install_result;  // what later installs return
  uint32_t last_error = 0;
  LowLevelHookProc installed_proc = nullptr;
  ModuleHandle installed_module = 0;
  HookHandle unhooked = 0;
  struct NextHookCall {
    int code;
    uintptr_t wparam;
    intptr_t lparam;
  };
  std::vector<NextHookCall> next_hook_calls;
  intptr_t next_hook_result = 77;
  uint64_t filetime = 0;
};

}  // namespace pointer_relay::testing
