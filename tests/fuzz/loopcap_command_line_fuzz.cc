// loopcap's command line: an accepted line means exactly the options that, written out
// again, parse to the same; a refused one costs the INVALID_ARGS line and the usage text,
// exit status 2, and touches neither the audio nor the output.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/command_line.h"
#include "app/run_sequence.h"
#include "fake_apm.h"
#include "fake_audio.h"
#include "fake_process.h"
#include "fuzz_args.h"
#include "fuzz_check.h"
#include "status_capture.h"

namespace {

using namespace loopcap;

std::vector<std::u16string> WrittenOut(const CaptureOptions& options) {
  static constexpr const char16_t* kStreams[] = {u"system", u"mic", u"both"};
  static constexpr const char16_t* kOutputs[] = {u"stdout", u"file"};
  static constexpr const char16_t* kAec[] = {u"off", u"auto", u"webrtc", u"system"};
  std::vector<std::u16string> args{u"loopcap.exe",
                                   u"--stream",
                                   kStreams[static_cast<int>(options.stream)],
                                   u"--output",
                                   kOutputs[static_cast<int>(options.output)],
                                   u"--aec",
                                   kAec[static_cast<int>(options.aec)]};
  if (options.output == OutputKind::kFile) {
    args.push_back(u"--output-path");
    args.push_back(options.output_path);
  }
  return args;
}

bool Same(const CaptureOptions& a, const CaptureOptions& b) {
  return a.stream == b.stream && a.output == b.output && a.aec == b.aec &&
         a.output_path == b.output_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::vector<std::u16string> args =
      FuzzArguments(input, {"--stream", "system", "mic", "both", "--output", "stdout", "file",
                            "--output-path", "--aec", "off", "auto", "webrtc", "\\\\.\\pipe\\x"});
  CaptureOptions options;
  if (ParseCommandLine(args, options)) {
    FUZZ_CHECK(options.output == OutputKind::kFile || options.output_path.empty());
    CaptureOptions again;
    FUZZ_CHECK(ParseCommandLine(WrittenOut(options), again));
    FUZZ_CHECK(Same(options, again));
    return 0;
  }
  testing::StatusCapture status;
  testing::FakeClock clock;
  testing::FakeAudioPlatform audio(clock);
  testing::FakeProcess process;
  testing::ApmLog apm;
  LoopcapPlatform platform{
      &process, &process,
      CaptureServices{&audio, &clock,
                      [] { return std::make_unique<testing::PassThroughTransform>(); }},
      [&apm] { return std::make_unique<testing::FakeApm>(apm); }};
  g_running = true;
  FUZZ_CHECK(RunLoopcap(args, platform) == 2);
  const std::vector<std::string> lines = status.Lines();
  FUZZ_CHECK(lines.size() == 2);
  FUZZ_CHECK(lines[0].rfind(R"({"code":"INVALID_ARGS",)", 0) == 0);
  FUZZ_CHECK(lines[1] == kUsageText);
  FUZZ_CHECK(audio.Calls().empty());
  FUZZ_CHECK(process.files.empty() && process.writes == 0);
  return 0;
}
