#include "core/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "doubles.h"

namespace pointer_relay {
namespace {

std::string Encode(const OutputMessage& message) {
  std::string out;
  EXPECT_TRUE(EncodeLine(message, out, nullptr));
  return out;
}

MouseEvent Event(MouseEventKind kind, double x, double y, int32_t button, int64_t dx, int64_t dy,
                 uint64_t ts) {
  return MouseEvent{x, y, dx, dy, ts, button, kind};
}

TEST(EncodeLine, ExactLineShapes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* label;
    OutputMessage message;
    const char* line;
  } cases[] = {
      {"ready", ReadyLine{.pid = 7312},
       R"({"type":"ready","version":"0.1.0","platform":"windows","pid":7312})"},
      {"heartbeat", HeartbeatLine{3, 3004, 0},
       R"({"type":"heartbeat","seq":3,"uptime_ms":3004,"dropped_events":0})"},
      {"heartbeat extremes", HeartbeatLine{kMax, kMax, kMax},
       R"({"type":"heartbeat","seq":18446744073709551615,"uptime_ms":18446744073709551615,)"
       R"("dropped_events":18446744073709551615})"},
      {"move left of primary",
       MouseLine{Event(MouseEventKind::kMove, -1920, 35, 0, 0, 0, 1767225600123)},
       R"({"type":"mouse","event":"move","x":-1920.0,"y":35.0,"button":0,"delta_x":0,)"
       R"("delta_y":0,"ts_ms":1767225600123})"},
      {"wheel down", MouseLine{Event(MouseEventKind::kWheel, 800, 600, 0, 0, -120, 1767225600456)},
       R"({"type":"mouse","event":"wheel","x":800.0,"y":600.0,"button":0,"delta_x":0,)"
       R"("delta_y":-120,"ts_ms":1767225600456})"},
      {"origin", MouseLine{Event(MouseEventKind::kDown, 0, 0, 4, 0, 0, 0)},
       R"({"type":"mouse","event":"down","x":0.0,"y":0.0,"button":4,"delta_x":0,)"
       R"("delta_y":0,"ts_ms":0})"},
      {"drag and up names", MouseLine{Event(MouseEventKind::kDrag, 1, 2, 1, 0, 0, 9)},
       R"({"type":"mouse","event":"drag","x":1.0,"y":2.0,"button":1,"delta_x":0,)"
       R"("delta_y":0,"ts_ms":9})"},
      {"up", MouseLine{Event(MouseEventKind::kUp, 2147483647, -2147483648.0, 2, 0, 0, 1)},
       R"({"type":"mouse","event":"up","x":2147483647.0,"y":-2147483648.0,"button":2,)"
       R"("delta_x":0,"delta_y":0,"ts_ms":1})"},
      {"error", ErrorLine{"install_failed", "SetWindowsHookExW(WH_MOUSE_LL) failed with error 5"},
       R"({"type":"error","code":"install_failed",)"
       R"("message":"SetWindowsHookExW(WH_MOUSE_LL) failed with error 5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Encode(c.message), c.line);
  }
}

TEST(EncodeLine, StringEscapes) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"", R"("")"},
      // What is not UTF-8 becomes U+FFFD, one per byte that starts no valid sequence:
      // a stray continuation, an overlong form, a surrogate, past U+10FFFF, cut short.
      {"a\x80"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x8f\xbf\xbf\xee\x80\x80", "\"\xf4\x8f\xbf\xbf\xee\x80\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.encoded);
  }
}

TEST(EncodeLine, FloatForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {512.0, "512.0"},
      {-1920.0, "-1920.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53, below 1e16
      {1e16, "1e+16"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    AppendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// A real JSON parser reads back every field with its value, including awkward strings.
TEST(EncodeLine, RealParserReadsBackEveryField) {
  const MouseEvent event =
      Event(MouseEventKind::kWheel, -3840, 2160, 0, 120, 0, 18446744073709551615u);
  const auto mouse = nlohmann::json::parse(Encode(MouseLine{event}));
  EXPECT_EQ(mouse["event"], "wheel");
  EXPECT_EQ(mouse["x"].get<double>(), -3840.0);
  EXPECT_EQ(mouse["y"].get<double>(), 2160.0);
  EXPECT_EQ(mouse["delta_x"].get<int64_t>(), 120);
  EXPECT_EQ(mouse["ts_ms"].get<uint64_t>(), 18446744073709551615u);

  std::string every_byte;
  for (int b = 1; b < 0x80; ++b) every_byte.push_back(static_cast<char>(b));
  every_byte += "\xc3\xa9";
  const auto error = nlohmann::json::parse(Encode(ErrorLine{"x", every_byte}));
  EXPECT_EQ(error["message"].get<std::string>(), every_byte);
  EXPECT_EQ(error.size(), 3u);
}

TEST(FallbackErrorLine, EscapesTheDescription) {
  EXPECT_EQ(FallbackErrorLine("bad\tthing"),
            R"({"type":"error","code":"serialize_failed","message":"bad\tthing"})");
  // Quotes at either end stay escaped, so the line is still one valid object.
  const std::string line = FallbackErrorLine("\"quoted\"");
  EXPECT_EQ(line, R"({"type":"error","code":"serialize_failed","message":"\"quoted\""})");
  EXPECT_EQ(nlohmann::json::parse(line)["message"], "\"quoted\"");
}

TEST(WriteLine, WritesOneLineWithASingleLineFeed) {
  testing::FakeProcess process;
  process.max_chunk = 7;  // partial writes must be continued, not lost
  WriteLine(HeartbeatLine{1, 2, 3}, process);
  WriteLine(ErrorLine{"c", "m"}, process);
  EXPECT_EQ(process.output,
            "{\"type\":\"heartbeat\",\"seq\":1,\"uptime_ms\":2,\"dropped_events\":3}\n"
            "{\"type\":\"error\",\"code\":\"c\",\"message\":\"m\"}\n");
}

TEST(WriteLine, FailedWriteEndsTheProcessWithStatus1) {
  const uint32_t kErrorNoData = 232;  // the pipe is being closed
  testing::FakeProcess process;
  process.output_write_failures = {0, kErrorNoData};
  WriteLine(HeartbeatLine{1, 0, 0}, process);
  try {
    WriteLine(HeartbeatLine{2, 0, 0}, process);
    FAIL() << "WriteLine returned after a failed write";
  } catch (const testing::ProcessExited& exited) {
    EXPECT_EQ(exited.status, 1u);
  }
  EXPECT_EQ(process.OutputLines().size(), 1u);
  EXPECT_EQ(process.error_output, "");
}

}  // namespace
}  // namespace pointer_relay
