// The line protocol the host reads on standard output: one compact JSON object per line,
// members in a fixed order, a single line feed at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ports/ports.h"
#include "project_version.h"

namespace pointer_relay {

enum class MouseEventKind : uint8_t { kDown = 0, kUp = 1, kMove = 2, kDrag = 3, kWheel = 4 };

std::string_view MouseEventKindName(MouseEventKind kind);

struct MouseEvent {
  double x = 0;
  double y = 0;
  int64_t delta_x = 0;
  int64_t delta_y = 0;
  uint64_t ts_ms = 0;
  int32_t button = 0;
  MouseEventKind kind = MouseEventKind::kMove;
};

// The ready line carries the version of the source tree (the VERSION file).
inline constexpr std::string_view kReporterVersion = kProjectVersion;
inline constexpr std::string_view kReporterPlatform = "windows";
inline constexpr std::string_view kReporterPlatformLinux = "linux";

struct ReadyLine {
  std::string_view version = kReporterVersion;
  std::string_view platform = kReporterPlatform;
  uint32_t pid = 0;
};

struct HeartbeatLine {
  uint64_t seq = 0;
  uint64_t uptime_ms = 0;
  uint64_t dropped_events = 0;
};

struct MouseLine {
  MouseEvent event;
};

struct ErrorLine {
  std::string_view code;
  std::string message;
};

using OutputMessage = std::variant<ReadyLine, HeartbeatLine, MouseLine, ErrorLine>;

// Appends the line for message, without the line feed. Returns false, with a description
// of the failure, when the line cannot be built (only running out of memory can do that).
bool EncodeLine(const OutputMessage& message, std::string& out, std::string_view* failure);

// The error line that stands in for a message that failed to encode: the description is
// JSON-escaped, stripped of leading and trailing quotes and placed in the message member.
std::string FallbackErrorLine(std::string_view description);

// Encoding pieces, exposed for the tests and the benchmarks.
void AppendJsonString(std::string& out, std::string_view text);
void AppendJsonNumber(std::string& out, double value);
void AppendJsonNumber(std::string& out, uint64_t value);
void AppendJsonNumber(std::string& out, int64_t value);

// Encodes message and writes it with its line feed as one unit. A failed write ends the
// process with status 1 and nothing else is written.
void WriteLine(const OutputMessage& message, ProcessPlatform& process);

}  // namespace pointer_relay
