#include "core/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "doubles.h"
#include "project_version.h"

namespace pointer_relay {
namespace {

std::vector<std::u16string> Args(std::initializer_list<std::u16string> rest) {
  std::vector<std::u16string> args{u"pointer-relay.exe"};
  args.insert(args.end(), rest);
  return args;
}

struct AcceptedCase {
  const char* label;
  std::vector<std::u16string> args;
  ReporterOptions expected;
};

TEST(ParseArguments, AcceptedCommandLines) {
  const AcceptedCase cases[] = {
      {"defaults", Args({}), {1000, 16, 2048}},
      {"plus sign", Args({u"--heartbeat-ms", u"+250"}), {250, 16, 2048}},
      {"leading zeros", Args({u"--heartbeat-ms", u"007"}), {7, 16, 2048}},
      {"u64 max",
       Args({u"--move-interval-ms", u"18446744073709551615"}),
       {1000, 18446744073709551615u, 2048}},
      {"capacity 0 is 1", Args({u"--event-queue-capacity", u"0"}), {1000, 16, 1}},
      {"later wins",
       Args({u"--heartbeat-ms", u"500", u"--heartbeat-ms", u"2000"}),
       {2000, 16, 2048}},
      {"all three",
       Args({u"--event-queue-capacity", u"5", u"--move-interval-ms", u"0", u"--heartbeat-ms",
             u"101"}),
       {101, 0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParseResult result = ParseArguments(c.args);
    ASSERT_TRUE(std::holds_alternative<ReporterOptions>(result));
    const auto& options = std::get<ReporterOptions>(result);
    EXPECT_EQ(options.heartbeat_ms, c.expected.heartbeat_ms);
    EXPECT_EQ(options.move_interval_ms, c.expected.move_interval_ms);
    EXPECT_EQ(options.event_queue_capacity, c.expected.event_queue_capacity);
  }
}

struct ExitCase {
  const char* label;
  std::vector<std::u16string> args;
  uint32_t status;
  std::string output_text;
  std::string error_text;
};

TEST(ParseArguments, RefusalsAndHelp) {
  const std::string usage(kUsageText);
  const ExitCase cases[] = {
      {"help", Args({u"--help"}), 0, usage, ""},
      {"short help", Args({u"-h"}), 0, usage, ""},
      {"help wins when first", Args({u"--help", u"--nope"}), 0, usage, ""},
      {"version", Args({u"--version"}), 0, "pointer-relay " + std::string(kProjectVersion) + "\n",
       ""},
      {"unknown wins when first", Args({u"--nope", u"--help"}), 2, "",
       "unknown argument: --nope\n"},
      {"negative", Args({u"--heartbeat-ms", u"-5"}), 2, "", "invalid --heartbeat-ms value: -5\n"},
      {"plus alone", Args({u"--heartbeat-ms", u"+"}), 2, "", "invalid --heartbeat-ms value: +\n"},
      {"minus alone", Args({u"--heartbeat-ms", u"-"}), 2, "", "invalid --heartbeat-ms value: -\n"},
      {"empty value", Args({u"--heartbeat-ms", u""}), 2, "", "invalid --heartbeat-ms value: \n"},
      {"inner space", Args({u"--heartbeat-ms", u"1 000"}), 2, "",
       "invalid --heartbeat-ms value: 1 000\n"},
      {"two plus signs", Args({u"--heartbeat-ms", u"++1"}), 2, "",
       "invalid --heartbeat-ms value: ++1\n"},
      {"hex", Args({u"--heartbeat-ms", u"0x10"}), 2, "", "invalid --heartbeat-ms value: 0x10\n"},
      {"u64 max plus one", Args({u"--move-interval-ms", u"18446744073709551616"}), 2, "",
       "invalid --move-interval-ms value: 18446744073709551616\n"},
      {"far too large", Args({u"--move-interval-ms", u"99999999999999999999"}), 2, "",
       "invalid --move-interval-ms value: 99999999999999999999\n"},
      {"option word taken as value", Args({u"--move-interval-ms", u"--help"}), 2, "",
       "invalid --move-interval-ms value: --help\n"},
      {"missing value", Args({u"--heartbeat-ms"}), 2, "", "missing value for --heartbeat-ms\n"},
      {"equals form", Args({u"--heartbeat-ms=500"}), 2, "",
       "unknown argument: --heartbeat-ms=500\n"},
      {"wrong case short", Args({u"-H"}), 2, "", "unknown argument: -H\n"},
      {"wrong case long", Args({u"--HELP"}), 2, "", "unknown argument: --HELP\n"},
      {"empty word", Args({u""}), 2, "", "unknown argument: \n"},
      {"non-ascii kept", Args({u"--h\u00e9"}), 2, "", "unknown argument: --h\xc3\xa9\n"},
      {"unpaired surrogate word", Args({std::u16string(u"--a\xD800")}), 2, "",
       "unknown argument: --a\xef\xbf\xbd\n"},
      {"unpaired surrogate value", Args({u"--heartbeat-ms", std::u16string(u"1\xDC00")}), 2, "",
       "invalid --heartbeat-ms value: 1\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParseResult result = ParseArguments(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result));
    const auto& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.output_text, c.output_text);
    EXPECT_EQ(exit.error_text, c.error_text);
  }
}

TEST(ParseArguments, EffectiveHeartbeatHasA100MsFloor) {
  EXPECT_EQ(EffectiveHeartbeatMs({0, 16, 1}), 100u);
  EXPECT_EQ(EffectiveHeartbeatMs({100, 16, 1}), 100u);
  EXPECT_EQ(EffectiveHeartbeatMs({101, 16, 1}), 101u);
}

TEST(Utf16ToUtf8, EncodesEveryPlane) {
  EXPECT_EQ(Utf16ToUtf8(u"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xDC00\xD800")), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ParseOptions, RefusalPrintsOneLineOnStderrAndExits2) {
  testing::FakeProcess process;
  const auto args = Args({u"--bogus"});
  try {
    ParseOptions(args, process);
    FAIL() << "ParseOptions returned";
  } catch (const testing::ProcessExited& exited) {
    EXPECT_EQ(exited.status, 2u);
  }
  EXPECT_EQ(process.output, "");
  EXPECT_EQ(process.error_output, "unknown argument: --bogus\n");
}

TEST(ParseOptions, HelpPrintsUsageOnStdoutAndExits0) {
  testing::FakeProcess process;
  const auto args = Args({u"-h"});
  try {
    ParseOptions(args, process);
    FAIL() << "ParseOptions returned";
  } catch (const testing::ProcessExited& exited) {
    EXPECT_EQ(exited.status, 0u);
  }
  EXPECT_EQ(process.output, kUsageText);
  EXPECT_EQ(process.error_output, "");
}

TEST(ParseOptions, AcceptedReturnsWithoutOutput) {
  testing::FakeProcess process;
  const auto args = Args({u"--heartbeat-ms", u"250"});
  EXPECT_EQ(ParseOptions(args, process).heartbeat_ms, 250u);
  EXPECT_EQ(process.output + process.error_output, "");
}

}  // namespace
}  // namespace pointer_relay
