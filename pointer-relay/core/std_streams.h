// Whole writes to the standard streams. Every piece of text this program prints goes
// through here, under one lock per stream, so no two writers interleave.
#pragma once

#include <cstdint>
#include <string_view>

#include "ports/ports.h"

namespace pointer_relay {

// Writes all of text, continuing after partial writes. Returns 0, or the platform's error
// number; a write that moves no byte counts as a failure (kBrokenWriteError).
uint32_t WriteAll(ProcessPlatform& process, StdStream stream, std::string_view text);

// Reported when WriteFile claims success but writes nothing, which would otherwise loop.
inline constexpr uint32_t kBrokenWriteError = 0xFFFFFFFFu;

}  // namespace pointer_relay
