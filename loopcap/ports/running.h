#pragma once

#include <atomic>

namespace loopcap {

// The process-wide running flag: cleared (with an exchange) by the console control
// handler, a failed frame write or a fatal capture failure; every loop reads it.
extern std::atomic<bool> g_running;

}  // namespace loopcap
