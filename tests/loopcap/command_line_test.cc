#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace loopcap {
namespace {

struct Case {
  const char* label;
  std::vector<std::u16string> args;  // without the program path
  bool accepted;
  StreamSelection stream = StreamSelection::kSystem;
  OutputKind output = OutputKind::kStdout;
  AecMode aec = AecMode::kOff;
  std::u16string path = u"";
};

TEST(ParseCommandLine, Cases) {
  using S = StreamSelection;
  using O = OutputKind;
  using A = AecMode;
  const Case cases[] = {
      {"defaults", {}, true},
      {"mic", {u"--stream", u"mic"}, true, S::kMic},
      {"later stream wins", {u"--stream", u"mic", u"--stream", u"both"}, true, S::kBoth},
      {"every aec mode",
       {u"--aec", u"webrtc", u"--aec", u"system"},
       true,
       S::kSystem,
       O::kStdout,
       A::kSystem},
      {"aec auto with both",
       {u"--stream", u"both", u"--aec", u"auto"},
       true,
       S::kBoth,
       O::kStdout,
       A::kAuto},
      {"file with path",
       {u"--output", u"file", u"--output-path", u"out.raw"},
       true,
       S::kSystem,
       O::kFile,
       A::kOff,
       u"out.raw"},
      {"path then file",
       {u"--output-path", u"out.raw", u"--output", u"file"},
       true,
       S::kSystem,
       O::kFile,
       A::kOff,
       u"out.raw"},
      {"path taken verbatim",
       {u"--output", u"file", u"--output-path", u"--stream"},
       true,
       S::kSystem,
       O::kFile,
       A::kOff,
       u"--stream"},
      {"pipe path",
       {u"--output", u"file", u"--output-path", u"\\\\.\\pipe\\cap"},
       true,
       S::kSystem,
       O::kFile,
       A::kOff,
       u"\\\\.\\pipe\\cap"},
      {"file alone", {u"--output", u"file"}, false},
      {"path alone", {u"--output-path", u"out.raw"}, false},
      {"last path empty",
       {u"--output-path", u"out.raw", u"--output", u"file", u"--output-path", u""},
       false},
      {"stream last", {u"--stream"}, false},
      {"path last", {u"--output", u"file", u"--output-path"}, false},
      {"value case", {u"--stream", u"System"}, false},
      {"aec case", {u"--aec", u"OFF"}, false},
      {"value with space", {u"--stream", u" mic"}, false},
      {"empty value", {u"--stream", u""}, false},
      {"option as value", {u"--stream", u"--aec"}, false},
      {"help", {u"--help"}, false},
      {"short help", {u"-h"}, false},
      {"slash help", {u"/?"}, false},
      {"equals form", {u"--stream=mic"}, false},
      {"stray value", {u"mic"}, false},
      {"unknown then valid", {u"--bogus", u"x", u"--stream", u"mic"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::u16string> args{u"loopcap.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CaptureOptions options;
    ASSERT_EQ(ParseCommandLine(args, options), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(options.stream, c.stream);
    EXPECT_EQ(options.output, c.output);
    EXPECT_EQ(options.aec, c.aec);
    EXPECT_EQ(options.output_path, c.path);
  }
}

}  // namespace
}  // namespace loopcap
