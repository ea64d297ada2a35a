#include "platform/win32/win32_platform.h"

#include <windows.h>
// clang-format off
#include <avrt.h>
#include <mfapi.h>
// clang-format on

#include <atomic>
#include <limits>

#include "platform/win32/wasapi_connection.h"

namespace loopcap::win32 {
namespace {

std::atomic<ConsoleControlRoutine> g_console_routine{nullptr};

// Runs on a thread the system creates for each console event.
BOOL WINAPI ConsoleRoutine(DWORD control_type) {
  const ConsoleControlRoutine routine = g_console_routine.load();
  return routine != nullptr && routine(control_type) ? TRUE : FALSE;
}

const wchar_t* AsWide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

}  // namespace

std::unique_ptr<EndpointConnection> Win32AudioPlatform::NewConnection() {
  return NewWasapiConnection();
}

uint32_t Win32AudioPlatform::CoInitializeEx() {
  return static_cast<uint32_t>(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void Win32AudioPlatform::CoUninitialize() { ::CoUninitialize(); }

uint32_t Win32AudioPlatform::MFStartup() {
  return static_cast<uint32_t>(::MFStartup(MF_VERSION, MFSTARTUP_FULL));
}

void Win32AudioPlatform::MFShutdown() { ::MFShutdown(); }

uintptr_t Win32AudioPlatform::AvSetMmThreadCharacteristicsW() {
  DWORD task_index = 0;
  return reinterpret_cast<uintptr_t>(::AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index));
}

void Win32AudioPlatform::AvRevertMmThreadCharacteristics(uintptr_t handle) {
  ::AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(handle));
}

void Win32AudioPlatform::Sleep(uint64_t milliseconds) {
  constexpr uint64_t kLongestPieceMs = std::numeric_limits<DWORD>::max() - 1;  // not INFINITE
  while (milliseconds > 0) {
    const uint64_t piece = milliseconds < kLongestPieceMs ? milliseconds : kLongestPieceMs;
    ::Sleep(static_cast<DWORD>(piece));
    milliseconds -= piece;
  }
}

bool Win32Process::SetConsoleCtrlHandler(ConsoleControlRoutine routine) {
  g_console_routine.store(routine);
  return ::SetConsoleCtrlHandler(&ConsoleRoutine, TRUE) != 0;
}

OutputHandle Win32Process::GetStdOutputHandle() {
  const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return handle == INVALID_HANDLE_VALUE ? kInvalidOutputHandle
                                        : reinterpret_cast<OutputHandle>(handle);
}

bool Win32Process::WaitNamedPipeW(const std::u16string& path, uint32_t timeout_ms) {
  return ::WaitNamedPipeW(AsWide(path), timeout_ms) != 0;
}

void Win32Process::Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

OutputHandle Win32Process::CreateFileW(const std::u16string& path, CreateDisposition disposition) {
  const HANDLE handle =
      ::CreateFileW(AsWide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    disposition == CreateDisposition::kOpenExisting ? OPEN_EXISTING : CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle == INVALID_HANDLE_VALUE ? kInvalidOutputHandle
                                        : reinterpret_cast<OutputHandle>(handle);
}

void Win32Process::CloseHandle(OutputHandle handle) {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void Win32Process::ExitProcess(uint32_t exit_code) { ::ExitProcess(exit_code); }

uint32_t Win32Process::ReadStandardInput(uint8_t* buffer, uint32_t size, uint32_t* read) {
  *read = 0;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD got = 0;
  if (!::ReadFile(input, buffer, size, &got, nullptr)) return ::GetLastError();
  *read = got;
  return 0;
}

uint32_t Win32Process::WriteFile(OutputHandle handle, const uint8_t* data, uint32_t size,
                                 uint32_t* written) {
  DWORD done = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(handle), data, size, &done, nullptr)) {
    return ::GetLastError();
  }
  *written = done;
  return 0;
}

uint64_t Win32PerformanceCounter::QueryPerformanceCounter() {
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  return static_cast<uint64_t>(counter.QuadPart);
}

uint64_t Win32PerformanceCounter::QueryPerformanceFrequency() {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(frequency.QuadPart);
}

}  // namespace loopcap::win32
