#include "platform/linux/linux_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace loopcap::linux_audio {
namespace {

constexpr uint32_t kCtrlCEvent = 0;

// Only a signal handler reads it; set before the handlers are installed.
std::atomic<ConsoleControlRoutine> g_control_routine{nullptr};

void OnSignal(int) {
  // The routine only exchanges an atomic flag: safe in a signal handler.
  if (ConsoleControlRoutine routine = g_control_routine.load()) routine(kCtrlCEvent);
}

int OpenFifoForWriting(const std::string& path, uint32_t wait_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Without a reader a non-blocking open fails with ENXIO instead of waiting forever.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(wait_ms)) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kFifoPollMs));
  }
}

}  // namespace

bool LinuxProcess::SetConsoleCtrlHandler(ConsoleControlRoutine routine) {
  g_control_routine.store(routine);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ok = ::sigaction(signal_number, &action, nullptr) == 0 && ok;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ok = ::sigaction(SIGPIPE, &ignore, nullptr) == 0 && ok;
  return ok;
}

OutputHandle LinuxProcess::GetStdOutputHandle() {
  return ::fcntl(STDOUT_FILENO, F_GETFD) < 0 ? kInvalidOutputHandle
                                             : static_cast<OutputHandle>(STDOUT_FILENO);
}

void LinuxProcess::Sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

OutputHandle LinuxProcess::CreateFileW(const std::u16string& path, CreateDisposition disposition) {
  const std::string native = Utf16ToUtf8(path);
  if (native.empty()) return kInvalidOutputHandle;
  struct stat info {};
  int fd = -1;
  if (::stat(native.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    fd = OpenFifoForWriting(native, fifo_wait_ms_);
  } else {
    const int create = disposition == CreateDisposition::kCreateAlways ? O_CREAT | O_TRUNC : 0;
    do {
      fd = ::open(native.c_str(), O_WRONLY | O_CLOEXEC | create, 0644);
    } while (fd < 0 && errno == EINTR);
  }
  // Descriptor 0 is as good as any: with standard input closed the output may get it.
  if (fd < 0) return kInvalidOutputHandle;
  return static_cast<OutputHandle>(fd);
}

void LinuxProcess::CloseHandle(OutputHandle handle) { ::close(static_cast<int>(handle)); }

void LinuxProcess::ExitProcess(uint32_t exit_code) { ::_exit(static_cast<int>(exit_code)); }

uint32_t LinuxProcess::ReadStandardInput(uint8_t* buffer, uint32_t size, uint32_t* read) {
  *read = 0;
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return static_cast<uint32_t>(errno);
  *read = static_cast<uint32_t>(got);
  return 0;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    uint32_t code = 0xFFFD;
    size_t length = 1;
    uint32_t min = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, min = 0x10000;
    } else {
      length = 0;  // a stray continuation byte or an invalid lead
    }
    bool valid = length != 0 && i + length <= size;
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (bytes[i + k] & 0xC0) == 0x80;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    if (length > 1 && valid) {
      valid = code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (!valid) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

}  // namespace loopcap::linux_audio
