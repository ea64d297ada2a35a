// The command line of pointer-relay. It is parsed completely before anything else
// happens, so a refused command line leaves standard output untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ports/ports.h"

namespace pointer_relay {

struct ReporterOptions {
  uint64_t heartbeat_ms = 1000;
  uint64_t move_interval_ms = 16;
  uint64_t event_queue_capacity = 2048;
};

inline constexpr uint64_t kMinHeartbeatPeriodMs = 100;

// The period the heartbeat thread actually sleeps: short periods are raised to the floor.
uint64_t EffectiveHeartbeatMs(const ReporterOptions& options);

// How a command line that is not accepted ends the process: what goes to which stream
// and the exit status.
struct CommandLineExit {
  uint32_t status = 0;
  std::string output_text;
  std::string error_text;
};

using ParseResult = std::variant<ReporterOptions, CommandLineExit>;
using CountResult = std::variant<uint64_t, CommandLineExit>;

// Arguments arrive as the platform splits the command line (UTF-16); argument 0 is the
// program path. Unpaired surrogates are shown as U+FFFD in messages and never match an
// option word or a number.
ParseResult ParseArguments(std::span<const std::u16string> args);

// value is null when the option word was the last argument.
CountResult ParseCountValue(std::string_view option, const std::string* value);

// Returns the accepted options; prints and ends the process on help or refusal.
ReporterOptions ParseOptions(std::span<const std::u16string> args, ProcessPlatform& process);

inline constexpr std::string_view kUsageText =
    "pointer-relay [--heartbeat-ms <ms>] [--move-interval-ms <ms>] "
    "[--event-queue-capacity <count>]\n";

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace pointer_relay
