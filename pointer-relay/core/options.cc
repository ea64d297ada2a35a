#include "core/options.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/std_streams.h"
#include "project_version.h"

namespace pointer_relay {
namespace {

CommandLineExit Refusal(std::string text) { return CommandLineExit{2, {}, std::move(text)}; }

void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out,
                 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

uint64_t EffectiveHeartbeatMs(const ReporterOptions& options) {
  return std::max(options.heartbeat_ms, kMinHeartbeatPeriodMs);
}

CountResult ParseCountValue(std::string_view option, const std::string* value) {
  if (value == nullptr) return Refusal("missing value for " + std::string(option) + "\n");
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto invalid = [&] {
    return Refusal("invalid " + std::string(option) + " value: " + *value + "\n");
  };
  if (digits.empty()) return invalid();
  uint64_t number = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    const auto digit = static_cast<uint64_t>(c - '0');
    if (number > (kMax - digit) / 10) return invalid();
    number = number * 10 + digit;
  }
  return number;
}

ParseResult ParseArguments(std::span<const std::u16string> args) {
  ReporterOptions options;
  std::vector<std::string> words;
  words.reserve(args.size());
  for (const auto& arg : args) words.push_back(Utf16ToUtf8(arg));

  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-h" || word == "--help") {
      return CommandLineExit{0, std::string(kUsageText), {}};
    }
    if (word == "--version") {
      return CommandLineExit{0, "pointer-relay " + std::string(kProjectVersion) + "\n", {}};
    }
    uint64_t* field = nullptr;
    if (word == "--heartbeat-ms") {
      field = &options.heartbeat_ms;
    } else if (word == "--move-interval-ms") {
      field = &options.move_interval_ms;
    } else if (word == "--event-queue-capacity") {
      field = &options.event_queue_capacity;
    } else {
      return Refusal("unknown argument: " + word + "\n");
    }
    const std::string* value = i + 1 < words.size() ? &words[++i] : nullptr;
    CountResult count = ParseCountValue(word, value);
    if (auto* exit = std::get_if<CommandLineExit>(&count)) return std::move(*exit);
    *field = std::get<uint64_t>(count);
  }
  if (options.event_queue_capacity == 0) options.event_queue_capacity = 1;
  return options;
}

ReporterOptions ParseOptions(std::span<const std::u16string> args, ProcessPlatform& process) {
  ParseResult result = ParseArguments(args);
  if (auto* options = std::get_if<ReporterOptions>(&result)) return *options;
  const auto& exit = std::get<CommandLineExit>(result);
  // The process ends either way; a failed write cannot be reported anywhere better.
  if (!exit.output_text.empty()) (void)WriteAll(process, StdStream::kOutput, exit.output_text);
  if (!exit.error_text.empty()) (void)WriteAll(process, StdStream::kError, exit.error_text);
  EndProcess(process, exit.status);
}

}  // namespace pointer_relay
