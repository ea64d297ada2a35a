// The thread helpers of rtc_base/platform_thread_types.cc for mingw-w64: the original names
// threads with MSVC-only structured exception handling. Names are not needed here.
#include "rtc_base/platform_thread_types.h"

namespace rtc {

PlatformThreadId CurrentThreadId() { return GetCurrentThreadId(); }

PlatformThreadRef CurrentThreadRef() { return GetCurrentThreadId(); }

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b) { return a == b; }

void SetCurrentThreadName(const char*) {}

}  // namespace rtc
