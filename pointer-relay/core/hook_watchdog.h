// Windows removes a low-level hook without a word when the procedure misses the system's
// LowLevelHooksTimeout (a machine paging, a debugger): no mouse event would ever come again
// while heartbeats go on. The watchdog notices on a cheap timer, off the hook procedure: the
// pointer moved while the hook heard nothing for more than a second. It then has the hook
// installed again, on the hook thread, and says so on stderr.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "ports/ports.h"

namespace pointer_relay {

inline constexpr uint64_t kWatchdogPeriodMs = 250;
inline constexpr uint64_t kHookSilenceNs = 1'000'000'000;

// Calls of the hook procedure (or recorded events), counted on the hook thread.
extern std::atomic<uint64_t> g_hook_calls;

struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

// Compares the pointer's movement between checks with the hook's calls. Both readings come
// from the same sources every time (the system's pointer position, the hook's count), so
// coordinate systems that differ between the hook and the position query do not matter.
class HookWatchdog {
 public:
  // One check: true when the pointer has moved while the hook has heard nothing for more
  // than kHookSilenceNs, and the hook is presumed removed. The move must have been seen at
  // an earlier check, with the hook still silent at this one: a hook may hear of a move a
  // moment after the position shows it (X's recorded events trail the server). An unknown
  // position is no movement. After a true, the silence counts from now again.
  bool Check(uint64_t now_ns, uint64_t hook_calls, std::optional<PointerPosition> pointer);

 private:
  bool started_ = false;
  uint64_t calls_ = 0;
  uint64_t quiet_since_ns_ = 0;
  std::optional<PointerPosition> last_pointer_;
  bool moved_while_quiet_ = false;
  bool moved_before_this_check_ = false;
};

// What the watchdog needs of a hook thread: the pointer's position now, and a new hook in
// place of the old one.
class HookKeeper {
 public:
  virtual ~HookKeeper() = default;
  // False until the hook is installed.
  virtual bool Installed() = 0;
  virtual std::optional<PointerPosition> PointerNow() = 0;
  virtual void RequestReinstall() = 0;
};

inline constexpr std::string_view kHookReinstallNotice =
    "pointer-relay: the pointer moved but no mouse input reached the hook for over 1 s; "
    "installing the hook again\n";

// Checks every kWatchdogPeriodMs for as long as the process runs.
[[noreturn]] void RunWatchdogThread(HookKeeper& keeper, ClockPlatform& clock,
                                    ProcessPlatform& process);

}  // namespace pointer_relay
