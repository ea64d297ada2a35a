#include "core/protocol.h"

#include <charconv>
#include <cmath>
#include <new>

#include "core/std_streams.h"

namespace pointer_relay {
namespace {

constexpr size_t kInitialLineCapacity = 128;
// Integral doubles below this magnitude are written as digits plus ".0".
constexpr double kIntegralFormLimit = 1e16;

void AppendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

template <typename Number>
void AppendMember(std::string& out, std::string_view key, Number value) {
  AppendKey(out, key);
  AppendJsonNumber(out, value);
  out.push_back(',');
}

void AppendStringMember(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  AppendJsonString(out, value);
  out.push_back(',');
}

struct MemberWriter {
  std::string& out;

  void operator()(const ReadyLine& line) const {
    AppendStringMember(out, "type", "ready");
    AppendStringMember(out, "version", line.version);
    AppendStringMember(out, "platform", line.platform);
    AppendMember(out, "pid", uint64_t{line.pid});
  }
  void operator()(const HeartbeatLine& line) const {
    AppendStringMember(out, "type", "heartbeat");
    AppendMember(out, "seq", line.seq);
    AppendMember(out, "uptime_ms", line.uptime_ms);
    AppendMember(out, "dropped_events", line.dropped_events);
  }
  void operator()(const MouseLine& line) const {
    const MouseEvent& event = line.event;
    AppendStringMember(out, "type", "mouse");
    AppendStringMember(out, "event", MouseEventKindName(event.kind));
    AppendMember(out, "x", event.x);
    AppendMember(out, "y", event.y);
    AppendMember(out, "button", int64_t{event.button});
    AppendMember(out, "delta_x", event.delta_x);
    AppendMember(out, "delta_y", event.delta_y);
    AppendMember(out, "ts_ms", event.ts_ms);
  }
  void operator()(const ErrorLine& line) const {
    AppendStringMember(out, "type", "error");
    AppendStringMember(out, "code", line.code);
    AppendStringMember(out, "message", line.message);
  }
};

}  // namespace

std::string_view MouseEventKindName(MouseEventKind kind) {
  switch (kind) {
    case MouseEventKind::kDown:
      return "down";
    case MouseEventKind::kUp:
      return "up";
    case MouseEventKind::kMove:
      return "move";
    case MouseEventKind::kDrag:
      return "drag";
    case MouseEventKind::kWheel:
      return "wheel";
  }
  return "move";
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (lead byte 0x80 or above), or 0
// when there is none: overlong forms, surrogates and code points past U+10FFFF included.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, which rules out the bad forms
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // Text from outside (a display name, a system message) may be any bytes; the line
      // must stay valid JSON, so what is not UTF-8 becomes U+FFFD.
      if (const size_t length = Utf8SequenceLength(text, i)) {
        i += length - 1;
        continue;
      }
      out.append(text.substr(plain_start, i - plain_start));
      out.append("\xEF\xBF\xBD");
      plain_start = i + 1;
      continue;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(plain_start, i - plain_start));
    plain_start = i + 1;
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0A:
        out.append("\\n");
        break;
      case 0x0C:
        out.append("\\f");
        break;
      case 0x0D:
        out.append("\\r");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.substr(plain_start));
  out.push_back('"');
}

void AppendJsonNumber(std::string& out, uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void AppendJsonNumber(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char digits[32];
  if (std::fabs(value) < kIntegralFormLimit && std::trunc(value) == value) {
    // The shortest form of 1e15 is "1e+15"; integral coordinates read better as digits.
    char* end = digits;
    if (std::signbit(value)) *end++ = '-';
    end = std::to_chars(end, digits + sizeof digits, static_cast<uint64_t>(std::fabs(value))).ptr;
    out.append(digits, end);
    out.append(".0");
    return;
  }
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

bool EncodeLine(const OutputMessage& message, std::string& out, std::string_view* failure) {
  const size_t start = out.size();
  try {
    out.push_back('{');
    std::visit(MemberWriter{out}, message);
    out.back() = '}';  // replaces the comma after the last member
    return true;
  } catch (const std::bad_alloc&) {
    out.resize(start);
    if (failure != nullptr) *failure = "out of memory while encoding a line";
    return false;
  }
}

std::string FallbackErrorLine(std::string_view description) {
  std::string escaped;
  std::string_view inner = "serialization error";
  try {
    AppendJsonString(escaped, description);
    // Only the enclosing pair goes: stripping every trailing quote would cut an escaped
    // quote at the end of the description in half and leave the line unterminated.
    inner = std::string_view(escaped).substr(1, escaped.size() - 2);
  } catch (const std::bad_alloc&) {
    inner = "serialization error";
  }
  std::string line = R"({"type":"error","code":"serialize_failed","message":")";
  line.append(inner);
  line.append("\"}");
  return line;
}

void WriteLine(const OutputMessage& message, ProcessPlatform& process) {
  std::string line;
  std::string_view failure;
  bool encoded = false;
  try {
    line.reserve(kInitialLineCapacity);
    encoded = EncodeLine(message, line, &failure);
  } catch (const std::bad_alloc&) {
    failure = "out of memory while encoding a line";
  }
  if (!encoded) line = FallbackErrorLine(failure);
  line.push_back('\n');
  // Writing through the platform handle leaves nothing buffered in the process, so the
  // line has reached the pipe when the write returns; there is nothing left to flush.
  if (WriteAll(process, StdStream::kOutput, line) != 0) EndProcess(process, 1);
}

}  // namespace pointer_relay
