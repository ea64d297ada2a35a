// Quirks handled here:
// - Xlib is told to lock its connections (XInitThreads) before the first one opens: the
//   control connection is queried from the hook thread and may be from others.
// - RECORD hands over the raw wire event; the core gets its type, detail and root position.
// - A signal handler may only do async-signal-safe work: the console handler ends the
//   process with _exit, and standard output is never buffered in the process, so a line is
//   either written whole (a pipe takes a short write whole) or not at all.
// - SIGPIPE is ignored, so a reader that goes away is a failed write, as on Windows.
#include "platform/linux/linux_platform.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace pointer_relay::linux_x11 {
namespace {

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

struct RecordTarget {
  XRecordCallback callback;
  void* context;
};

void OnIntercepted(XPointer closure, XRecordInterceptData* data) {
  const auto* target = reinterpret_cast<const RecordTarget*>(closure);
  if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
    const auto* event = reinterpret_cast<const xEvent*>(data->data);
    target->callback(
        XPointerEvent{static_cast<uint8_t>(event->u.u.type & 0x7F), event->u.u.detail,
                      event->u.keyButtonPointer.rootX, event->u.keyButtonPointer.rootY},
        target->context);
  }
  XRecordFreeData(data);
}

std::atomic<ConsoleControlHandler*> g_console_handler{nullptr};

void OnSignal(int) {
  if (ConsoleControlHandler* handler = g_console_handler.load()) handler->OnConsoleControl(0);
}

uint64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

std::string X11Hook::DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

namespace {

std::atomic<XIOErrorCallback> g_io_error_callback{nullptr};
std::atomic<void*> g_io_error_context{nullptr};

int OnIoError(Display*) {
  if (const XIOErrorCallback callback = g_io_error_callback.load()) {
    callback(g_io_error_context.load());
  }
  return 0;
}

int IgnoreProtocolError(Display*, XErrorEvent*) { return 0; }

}  // namespace

void X11Hook::XSetIOErrorHandler(XIOErrorCallback callback, void* context) {
  g_io_error_context.store(context);
  g_io_error_callback.store(callback);
  ::XSetIOErrorHandler(&OnIoError);
}

void X11Hook::XSetErrorHandler() { ::XSetErrorHandler(&IgnoreProtocolError); }

bool X11Hook::XOpenDisplay() {
  if (XInitThreads() == 0) return false;
  control_ = ::XOpenDisplay(nullptr);
  data_ = ::XOpenDisplay(nullptr);
  return control_ != nullptr && data_ != nullptr;
}

bool X11Hook::XRecordQueryVersion() {
  int major = 0;
  int minor = 0;
  return ::XRecordQueryVersion(AsDisplay(control_), &major, &minor) != 0;
}

bool X11Hook::XRecordCreateContext() {
  XRecordRange* range = XRecordAllocRange();
  if (range == nullptr) return false;
  range->device_events.first = ButtonPress;
  range->device_events.last = MotionNotify;
  XRecordClientSpec clients = XRecordAllClients;
  if (const XRecordContext old = context_.exchange(0))
    ::XRecordFreeContext(AsDisplay(control_), old);
  const XRecordContext fresh =
      ::XRecordCreateContext(AsDisplay(control_), 0, &clients, 1, &range, 1);
  XFree(range);
  XSync(AsDisplay(control_), False);
  context_.store(fresh);
  return fresh != 0;
}

bool X11Hook::XRecordDisableContext() {
  const XRecordContext context = context_.load();
  if (context == 0) return false;
  const Status status = ::XRecordDisableContext(AsDisplay(control_), context);
  XFlush(AsDisplay(control_));
  return status != 0;
}

bool X11Hook::XRecordEnableContext(XRecordCallback callback, void* context) {
  RecordTarget target{callback, context};
  return ::XRecordEnableContext(AsDisplay(data_), context_, &OnIntercepted,
                                reinterpret_cast<XPointer>(&target)) != 0;
}

bool X11Hook::XQueryPointer(int32_t* root_x, int32_t* root_y, uint32_t* mask) {
  Display* display = AsDisplay(control_);
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int state = 0;
  const Bool on_screen = ::XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y,
                                         &window_x, &window_y, &state);
  *root_x = x;
  *root_y = y;
  *mask = state;
  return on_screen != 0;
}

uint64_t X11Hook::ClockGettimeRealtime() { return ClockNs(CLOCK_REALTIME); }

uint32_t PosixProcess::WriteFile(StdStream stream, const char* data, uint32_t size,
                                 uint32_t* written) {
  const int fd = stream == StdStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  for (;;) {
    const ssize_t result = ::write(fd, data, size);
    if (result >= 0) {
      *written = static_cast<uint32_t>(result);
      return 0;
    }
    if (errno != EINTR) return static_cast<uint32_t>(errno);
  }
}

uint32_t PosixProcess::GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t PosixProcess::SetConsoleCtrlHandler(ConsoleControlHandler* handler) {
  g_console_handler.store(handler);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return static_cast<uint32_t>(errno);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return static_cast<uint32_t>(errno);
  }
  return 0;
}

void PosixProcess::ExitProcess(uint32_t status) { ::_exit(static_cast<int>(status)); }

uint64_t PosixClock::MonotonicNowNs() { return ClockNs(CLOCK_MONOTONIC); }

void PosixClock::Sleep(uint64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace pointer_relay::linux_x11
