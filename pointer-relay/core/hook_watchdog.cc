#include "core/hook_watchdog.h"

#include "core/std_streams.h"

namespace pointer_relay {

std::atomic<uint64_t> g_hook_calls{0};

bool HookWatchdog::Check(uint64_t now_ns, uint64_t hook_calls,
                         std::optional<PointerPosition> pointer) {
  if (!started_ || hook_calls != calls_) {
    started_ = true;
    calls_ = hook_calls;
    quiet_since_ns_ = now_ns;
    moved_while_quiet_ = false;
    moved_before_this_check_ = false;
  } else {
    moved_before_this_check_ = moved_while_quiet_;
    if (pointer && last_pointer_ && *pointer != *last_pointer_) moved_while_quiet_ = true;
  }
  if (pointer) last_pointer_ = pointer;
  // A clock set back counts as no time passed.
  const uint64_t quiet_ns = now_ns >= quiet_since_ns_ ? now_ns - quiet_since_ns_ : 0;
  if (!moved_before_this_check_ || quiet_ns <= kHookSilenceNs) return false;
  quiet_since_ns_ = now_ns;
  moved_while_quiet_ = false;
  moved_before_this_check_ = false;
  return true;
}

void RunWatchdogThread(HookKeeper& keeper, ClockPlatform& clock, ProcessPlatform& process) {
  HookWatchdog watchdog;
  for (;;) {
    clock.Sleep(kWatchdogPeriodMs);
    if (!keeper.Installed()) continue;
    // The position first: a hook is called before the pointer moves, so every move seen in
    // the position has its call counted by the time the count is read.
    const std::optional<PointerPosition> pointer = keeper.PointerNow();
    const uint64_t calls = g_hook_calls.load();
    if (watchdog.Check(clock.MonotonicNowNs(), calls, pointer)) {
      (void)WriteAll(process, StdStream::kError, kHookReinstallNotice);
      keeper.RequestReinstall();
    }
  }
}

}  // namespace pointer_relay
