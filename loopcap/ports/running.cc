#include "ports/running.h"

namespace loopcap {

std::atomic<bool> g_running{true};

}  // namespace loopcap
