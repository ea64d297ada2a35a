// pointer-relay's line encoder: every line is one line of valid JSON as a real parser reads
// it, members in the documented order, numbers back exactly, strings back unchanged when
// they were UTF-8 (anything else still gives valid JSON), and no raw control character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/protocol.h"
#include "fuzz_check.h"

using namespace pointer_relay;
using ordered = nlohmann::ordered_json;

namespace {

bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // dump() throws on invalid UTF-8
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::vector<std::string> Keys(const ordered& line) {
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  return keys;
}

void CheckNumber(const ordered& value, double expected) {
  if (!std::isfinite(expected)) {
    FUZZ_CHECK(value.is_null());
    return;
  }
  FUZZ_CHECK(value.is_number());
  FUZZ_CHECK(value.get<double>() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  OutputMessage message;
  std::string code;  // an ErrorLine's code is a view: it must outlive the message
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      message = ReadyLine{.pid = input.ConsumeIntegral<uint32_t>()};
      break;
    case 1:
      message = HeartbeatLine{input.ConsumeIntegral<uint64_t>(), input.ConsumeIntegral<uint64_t>(),
                              input.ConsumeIntegral<uint64_t>()};
      break;
    case 2: {
      MouseEvent event;
      event.x = input.ConsumeFloatingPoint<double>();
      event.y = input.ConsumeBool() ? input.ConsumeIntegral<int32_t>()
                                    : input.ConsumeFloatingPoint<double>();
      event.delta_x = input.ConsumeIntegral<int64_t>();
      event.delta_y = input.ConsumeIntegral<int64_t>();
      event.ts_ms = input.ConsumeIntegral<uint64_t>();
      event.button = input.ConsumeIntegral<int32_t>();
      event.kind = static_cast<MouseEventKind>(input.ConsumeIntegralInRange<int>(0, 4));
      message = MouseLine{event};
      break;
    }
    default: {
      code = input.ConsumeRandomLengthString(32);
      message = ErrorLine{code, input.ConsumeRemainingBytesAsString()};
      break;
    }
  }
  std::string line;
  std::string_view failure;
  FUZZ_CHECK(EncodeLine(message, line, &failure));
  for (const char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);  // one line
  const ordered parsed = ordered::parse(line);  // throws, and so fails, on invalid JSON
  FUZZ_CHECK(parsed.is_object());

  if (const auto* ready = std::get_if<ReadyLine>(&message)) {
    FUZZ_CHECK(Keys(parsed) == (std::vector<std::string>{"type", "version", "platform", "pid"}));
    FUZZ_CHECK(parsed["pid"].get<uint64_t>() == ready->pid);
  } else if (const auto* beat = std::get_if<HeartbeatLine>(&message)) {
    FUZZ_CHECK(Keys(parsed) ==
               (std::vector<std::string>{"type", "seq", "uptime_ms", "dropped_events"}));
    FUZZ_CHECK(parsed["seq"].get<uint64_t>() == beat->seq);
    FUZZ_CHECK(parsed["uptime_ms"].get<uint64_t>() == beat->uptime_ms);
    FUZZ_CHECK(parsed["dropped_events"].get<uint64_t>() == beat->dropped_events);
  } else if (const auto* mouse = std::get_if<MouseLine>(&message)) {
    const MouseEvent& e = mouse->event;
    FUZZ_CHECK(Keys(parsed) == (std::vector<std::string>{"type", "event", "x", "y", "button",
                                                         "delta_x", "delta_y", "ts_ms"}));
    FUZZ_CHECK(parsed["event"] == std::string(MouseEventKindName(e.kind)));
    CheckNumber(parsed["x"], e.x);
    CheckNumber(parsed["y"], e.y);
    FUZZ_CHECK(parsed["button"].get<int64_t>() == e.button);
    FUZZ_CHECK(parsed["delta_x"].get<int64_t>() == e.delta_x);
    FUZZ_CHECK(parsed["delta_y"].get<int64_t>() == e.delta_y);
    FUZZ_CHECK(parsed["ts_ms"].get<uint64_t>() == e.ts_ms);
  } else {
    const auto& error = std::get<ErrorLine>(message);
    FUZZ_CHECK(Keys(parsed) == (std::vector<std::string>{"type", "code", "message"}));
    if (IsUtf8(code)) FUZZ_CHECK(parsed["code"].get<std::string>() == code);
    if (IsUtf8(error.message)) FUZZ_CHECK(parsed["message"].get<std::string>() == error.message);
  }
  return 0;
}
