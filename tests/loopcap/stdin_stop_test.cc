// The "stop" line on standard input, as a pipe may cut it.
#include "app/stdin_stop.h"

#include <gtest/gtest.h>

#include <string>

namespace loopcap {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whether the input stops the run: complete lines, then the end of input.
bool Stops(const std::string& input) {
  StopLineReader reader;
  const bool in_lines = reader.Feed(Bytes(input));
  return reader.Finish() || in_lines;
}

TEST(StopLineReader, OnlyAStopLineStops) {
  const struct {
    const char* label;
    std::string input;
    bool stops;
  } cases[] = {
      {"LF", "stop\n", true},
      {"CRLF", "stop\r\n", true},
      {"lone CR", "stop\r", true},
      {"white space around it", " \t stop \t\r\n", true},
      {"after other lines", "hello\n\nstart\r\nstop\n", true},
      {"last line without an ending", "x\nstop", true},
      {"capitals", "STOP\n", false},
      {"more on the line", "stop now\n", false},
      {"split over lines", "st\nop\n", false},
      {"a NUL in it", std::string("st\0op\n", 6), false},
      {"nothing", "", false},
      {"other lines only", "start\nquit\n", false},
      {"a line too long to keep", std::string(kLongestStdinLine, ' ') + "stop\n", false},
      {"after a line too long to keep", std::string(4 * kLongestStdinLine, 'x') + "\nstop\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Stops(c.input), c.stops);
  }
}

// However the pipe cuts the bytes, the stop comes exactly when its line is complete.
TEST(StopLineReader, CutsAnywhereGiveTheSameAnswer) {
  const std::string input = "hello\r\n  stop\t\r\nmore";
  const size_t stop_complete = input.find("\t\r") + 2;  // the CR ends the line
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    StopLineReader reader;
    const bool first = reader.Feed(Bytes(input.substr(0, cut)));
    const bool second = reader.Feed(Bytes(input.substr(cut)));
    EXPECT_EQ(first, cut >= stop_complete);
    EXPECT_EQ(second, cut < stop_complete);
    EXPECT_FALSE(reader.Finish());  // "more" is no stop
  }
}

}  // namespace
}  // namespace loopcap
