#include "app/command_line.h"

#include <optional>
#include <utility>

namespace loopcap {
namespace {

template <typename Value, size_t N>
std::optional<Value> Match(std::u16string_view word,
                           const std::pair<std::u16string_view, Value> (&table)[N]) {
  for (const auto& [text, value] : table) {
    if (word == text) return value;
  }
  return std::nullopt;
}

constexpr std::pair<std::u16string_view, StreamSelection> kStreams[] = {
    {u"system", StreamSelection::kSystem},
    {u"mic", StreamSelection::kMic},
    {u"both", StreamSelection::kBoth}};
constexpr std::pair<std::u16string_view, OutputKind> kOutputs[] = {{u"stdout", OutputKind::kStdout},
                                                                   {u"file", OutputKind::kFile}};
constexpr std::pair<std::u16string_view, AecMode> kAecModes[] = {{u"off", AecMode::kOff},
                                                                 {u"auto", AecMode::kAuto},
                                                                 {u"webrtc", AecMode::kWebrtc},
                                                                 {u"system", AecMode::kSystem}};

template <typename Value, size_t N>
bool Assign(std::u16string_view word, const std::pair<std::u16string_view, Value> (&table)[N],
            Value& field) {
  const std::optional<Value> value = Match(word, table);
  if (value) field = *value;
  return value.has_value();
}

}  // namespace

bool ParseCommandLine(std::span<const std::u16string> args, CaptureOptions& options) {
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::u16string& name = args[i];
    // An option word in last position has no value and matches nothing.
    if (i + 1 >= args.size()) return false;
    const std::u16string& value = args[i + 1];
    if (name == u"--stream") {
      if (!Assign(value, kStreams, options.stream)) return false;
    } else if (name == u"--output") {
      if (!Assign(value, kOutputs, options.output)) return false;
    } else if (name == u"--output-path") {
      options.output_path = value;
    } else if (name == u"--aec") {
      if (!Assign(value, kAecModes, options.aec)) return false;
    } else {
      return false;
    }
  }
  const bool has_path = !options.output_path.empty();
  return options.output == OutputKind::kFile ? has_path : !has_path;
}

}  // namespace loopcap
