#include "app/run_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "fake_apm.h"
#include "fake_audio.h"
#include "fake_process.h"
#include "ports/running.h"
#include "project_version.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::ConnectionScript;
using testing::FakeAudioPlatform;
using testing::FakeClock;
using testing::FakeProcess;
using testing::PassThroughTransform;
using testing::StatusCapture;
using testing::Wake;

constexpr const char* kInvalidArgsLine =
    R"({"code":"INVALID_ARGS","message":"Invalid arguments.","domain":"local_capture",)"
    R"("stage":"preflight","reason":"unknown","recoverable":false,"raw_code":"INVALID_ARGS",)"
    R"("backend":"wasapi"})"
    "\n";

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { g_running = true; }
  void TearDown() override { g_running = true; }

  int Run(const std::vector<std::u16string>& rest) {
    std::vector<std::u16string> args{u"loopcap.exe"};
    for (const auto& arg : rest) args.push_back(arg);
    LoopcapPlatform platform{
        &process_, &process_,
        CaptureServices{&audio_, &clock_, [] { return std::make_unique<PassThroughTransform>(); }},
        [this] { return std::make_unique<testing::FakeApm>(apm_); }};
    platform.stop_on_stdin_line = stop_on_stdin_line_;
    if (no_wait_) platform.no_wait_output = &process_;
    return RunLoopcap(args, platform);
  }

  // Streams `frames` one-frame packets (each `real_sleep_us` of real time apart), then waits for
  // the test to stop the run.
  static ConnectionScript Streaming(int frames, int16_t first_value, uint32_t real_sleep_us = 0) {
    ConnectionScript script;
    for (int i = 0; i < frames; ++i) {
      Wake wake;
      wake.packets = {{320, 0, 0, static_cast<int16_t>(first_value + i)}};
      wake.advance_ms = 1;
      wake.real_sleep_us = real_sleep_us;
      script.wakes.push_back(wake);
    }
    script.idle_when_done = true;
    return script;
  }

  // Presses Ctrl-C once `records` records have been written.
  std::thread StopAfter(size_t records) {
    return std::thread([this, records] {
      process_.AwaitFirstBytes(records * kRecordBytes);
      process_.routine(0);  // CTRL_C_EVENT
    });
  }

  std::vector<std::string> Codes() {
    std::vector<std::string> codes;
    for (const auto& line : status_.Lines()) {
      if (line.front() != '{') {
        codes.push_back("usage");
      } else {
        codes.push_back(nlohmann::json::parse(line)["code"]);
      }
    }
    return codes;
  }

  // Records both streams until 80 records are out, stops with Ctrl-C, and checks the file.
  void Expect80RecordsInOneSequence(bool no_wait) {
    no_wait_ = no_wait;
    process_.no_wait_pattern = {{}, {EAGAIN}, {}, {0, 300}, {}, {}, {EAGAIN}};
    // In real time, so that the writer catches up now and then.
    audio_.flow_scripts[0] = {ConnectionScript{}, Streaming(40, 1000, 500)};  // preflight, capture
    audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(40, 5000, 500)};
    std::thread stopper = StopAfter(80);
    EXPECT_EQ(Run({u"--stream", u"both", u"--output", u"file", u"--output-path", u"out.raw"}), 0);
    stopper.join();
    EXPECT_EQ(Codes(), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}));
    const auto& bytes = process_.files[FakeProcess::kFileHandle];
    ASSERT_GE(bytes.size(), 80 * kRecordBytes);
    ASSERT_EQ(bytes.size() % kRecordBytes, 0u);
    int per_stream[3] = {};
    int16_t next_value[3] = {0, 1000, 5000};
    for (size_t r = 0; r < bytes.size() / kRecordBytes; ++r) {
      const uint8_t* record = &bytes[r * kRecordBytes];
      ASSERT_EQ(std::memcmp(record, "AUD0", 4), 0);
      ASSERT_EQ(record[28] | record[29] << 8, static_cast<int>(r));  // one shared counter
      const uint8_t stream = record[5];
      ASSERT_TRUE(stream == 1 || stream == 2);
      // Each stream's packets in their order (a packet's value fills its frame).
      const auto value = static_cast<int16_t>(record[32] | record[33] << 8);
      if (per_stream[stream] < 40) {
        ASSERT_EQ(value, next_value[stream]++);
      }
      ++per_stream[stream];
    }
    EXPECT_GE(per_stream[1], 40);
    EXPECT_GE(per_stream[2], 40);
    if (no_wait) {
      EXPECT_GT(process_.no_wait_writes, 0u);
      EXPECT_GT(process_.writes, 0);  // what would have waited, and the rest of a part
    } else {
      EXPECT_EQ(process_.no_wait_writes, 0u);
    }
    EXPECT_EQ(process_.calls.back(), "CloseHandle 34");  // the owned file is closed
    EXPECT_EQ(audio_.CallsAmong({"MFShutdown", "CoUninitialize"}).back(), "CoUninitialize");
  }

  FakeClock clock_;
  FakeAudioPlatform audio_{clock_};
  FakeProcess process_;
  StatusCapture status_;
  testing::ApmLog apm_;
  bool stop_on_stdin_line_ = false;
  bool no_wait_ = false;
};

TEST_F(RunSequenceTest, RefusedCommandLinePrintsTwoLinesAndTouchesNothing) {
  for (const auto& args : std::vector<std::vector<std::u16string>>{
           {u"--help"}, {u"--output", u"file"}, {u"--stream", u"System"}}) {
    StatusCapture status;
    FakeAudioPlatform audio(clock_);
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(status.Lines(),
              (std::vector<std::string>{kInvalidArgsLine, std::string(kUsageText)}));
  }
  EXPECT_TRUE(audio_.Calls().empty());
  EXPECT_EQ(process_.calls, std::vector<std::string>(3, "SetConsoleCtrlHandler"));
}

// A host asks which version it has: "--version" alone prints it on standard output, and
// nothing starts; with anything else it is a refused command line like any other.
TEST_F(RunSequenceTest, VersionAloneIsPrintedOnStandardOutput) {
  EXPECT_EQ(Run({u"--version"}), 0);
  const auto& out = process_.files[process_.stdout_handle];
  EXPECT_EQ(std::string(out.begin(), out.end()), "loopcap " + std::string(kProjectVersion) + "\n");
  EXPECT_TRUE(status_.Lines().empty());
  EXPECT_TRUE(audio_.Calls().empty());

  StatusCapture status;
  EXPECT_EQ(Run({u"--version", u"--stream", u"mic"}), 2);
  EXPECT_EQ(status.Lines(), (std::vector<std::string>{kInvalidArgsLine, std::string(kUsageText)}));
}

// Where pipes are FIFOs, a Windows pipe path is refused before anything starts, saying why.
TEST_F(RunSequenceTest, WindowsPipePathIsRefusedWhereThereAreNoNamedPipes) {
  process_.has_named_pipes = false;
  EXPECT_EQ(Run({u"--output", u"file", u"--output-path", u"\\\\.\\pipe\\host"}), 2);
  EXPECT_EQ(status_.Lines(),
            (std::vector<std::string>{kInvalidArgsLine, std::string(kNamedPipeRefusal),
                                      std::string(kUsageTextNoExe)}));
  EXPECT_TRUE(audio_.Calls().empty());
  EXPECT_EQ(process_.calls, std::vector<std::string>{"SetConsoleCtrlHandler"});
  // A refused line for another reason names the program without .exe there too.
  StatusCapture status;
  EXPECT_EQ(Run({u"--stream"}), 2);
  EXPECT_EQ(status.Lines(),
            (std::vector<std::string>{kInvalidArgsLine, std::string(kUsageTextNoExe)}));
}

TEST_F(RunSequenceTest, StartupFailuresEachPrintTheirLineAndUndoWhatWasDone) {
  {
    SCOPED_TRACE("COM");
    FakeAudioPlatform audio(clock_);
    audio_.co_initialize_hr = 0x80004005;
    StatusCapture status;
    EXPECT_EQ(Run({}), 1);
    const auto line = nlohmann::json::parse(status.Lines().at(0));
    EXPECT_EQ(line["code"], "CAPTURE_FAILED");
    EXPECT_EQ(line["stage"], "preflight");
    EXPECT_FALSE(line.contains("platform_code"));
    EXPECT_FALSE(line.contains("stream"));
    audio_.co_initialize_hr = 0;
  }
  {
    SCOPED_TRACE("system preflight fails: the microphone is not checked");
    audio_.calls.clear();
    ConnectionScript denied;
    denied.failures["Activate"] = kEAccessDenied;
    audio_.scripts.push_back(denied);
    StatusCapture status;
    EXPECT_EQ(Run({u"--stream", u"both", u"--output", u"file", u"--output-path", u"o.raw"}), 1);
    ASSERT_EQ(status.Lines().size(), 1u);
    const auto line = nlohmann::json::parse(status.Lines()[0]);
    EXPECT_EQ(line["code"], "SYSTEM_PERMISSION_DENIED");
    EXPECT_EQ(line["stream"], "system");
    EXPECT_EQ(audio_.connections, 1);
    EXPECT_EQ(audio_.CallsAmong({"CoUninitialize", "MFStartup"}).back(), "CoUninitialize");
  }
  {
    SCOPED_TRACE("Media Foundation");
    audio_.calls.clear();
    audio_.mf_startup_hr = 0x80004005;
    StatusCapture status;
    EXPECT_EQ(Run({u"--stream", u"mic"}), 1);
    const auto line = nlohmann::json::parse(status.Lines().at(0));
    EXPECT_EQ(line["code"], "RESAMPLE_FAILED");
    EXPECT_EQ(line["stage"], "resample");
    EXPECT_EQ(line["reason"], "conversion_failed");
    EXPECT_TRUE(audio_.CallsAmong({"MFShutdown"}).empty());
    audio_.mf_startup_hr = 0;
  }
  {
    SCOPED_TRACE("output cannot be opened");
    audio_.calls.clear();
    process_.create_fails = true;
    StatusCapture status;
    EXPECT_EQ(Run({u"--stream", u"mic", u"--output", u"file", u"--output-path", u"x"}), 1);
    EXPECT_EQ(status.Lines().at(0),
              R"({"code":"OUTPUT_WRITE_FAILED","message":"Failed to write output.",)"
              R"("domain":"local_output","stage":"write","reason":"backend_unavailable",)"
              R"("recoverable":false,"raw_code":"OUTPUT_WRITE_FAILED","backend":"wasapi"})"
              "\n");
    EXPECT_EQ(audio_.CallsAmong({"MFShutdown", "CoUninitialize"}),
              (std::vector<std::string>{"CoUninitialize", "MFShutdown", "CoUninitialize"}));
    process_.create_fails = false;
  }
  {
    SCOPED_TRACE("no standard output");
    process_.stdout_handle = kInvalidOutputHandle;
    StatusCapture status;
    EXPECT_EQ(Run({u"--stream", u"mic"}), 1);
    EXPECT_EQ(nlohmann::json::parse(status.Lines().at(0))["code"], "OUTPUT_WRITE_FAILED");
  }
}

TEST_F(RunSequenceTest, OutputPaths) {
  FakeProcess process;
  OutputSink sink;
  CaptureOptions options;
  options.output = OutputKind::kFile;
  options.output_path = u"\\\\.\\pipe\\capture";
  process.pipe_appears_after_waits = 3;  // the server comes up 100 ms after loopcap
  ASSERT_TRUE(OpenOutputSink(options, sink, process, process.clock));
  EXPECT_TRUE(sink.owned);
  EXPECT_EQ(process.calls,
            (std::vector<std::string>{"WaitNamedPipeW \\\\.\\pipe\\capture 5000", "Sleep 50",
                                      "WaitNamedPipeW \\\\.\\pipe\\capture 4950", "Sleep 50",
                                      "WaitNamedPipeW \\\\.\\pipe\\capture 4900",
                                      "CreateFileW \\\\.\\pipe\\capture OPEN_EXISTING"}));
  process.calls.clear();
  options.output_path = u"\\\\.\\PIPE\\capture";  // another case: a file name
  ASSERT_TRUE(OpenOutputSink(options, sink, process, process.clock));
  options.output_path = u"\\\\.\\pipe";  // too short for the prefix
  ASSERT_TRUE(OpenOutputSink(options, sink, process, process.clock));
  EXPECT_EQ(process.calls,
            (std::vector<std::string>{"CreateFileW \\\\.\\PIPE\\capture CREATE_ALWAYS",
                                      "CreateFileW \\\\.\\pipe CREATE_ALWAYS"}));
  options = CaptureOptions{};
  ASSERT_TRUE(OpenOutputSink(options, sink, process, process.clock));
  EXPECT_FALSE(sink.owned);
  EXPECT_EQ(sink.handle, FakeProcess::kStdoutHandle);
}

TEST_F(RunSequenceTest, PipeThatNeverAppearsIsWaitedFor5SecondsThenOpenedOnce) {
  FakeProcess process;
  process.create_fails = true;
  OutputSink sink;
  CaptureOptions options;
  options.output = OutputKind::kFile;
  options.output_path = u"\\\\.\\pipe\\absent";
  const uint64_t start = process.clock.NowMs();
  EXPECT_FALSE(OpenOutputSink(options, sink, process, process.clock));
  EXPECT_EQ(process.clock.NowMs() - start, 5000u);
  EXPECT_EQ(process.calls.size(), 201u);  // 100 waits, 100 sleeps, one open
  EXPECT_EQ(process.calls.back(), "CreateFileW \\\\.\\pipe\\absent OPEN_EXISTING");
}

TEST_F(RunSequenceTest, ConsoleControlEvents) {
  for (const uint32_t type : {0u, 1u, 2u, 5u, 6u}) {
    g_running = true;
    EXPECT_TRUE(OnConsoleControl(type));
    EXPECT_FALSE(g_running.load());
  }
  for (const uint32_t type : {3u, 4u, 7u}) {
    g_running = true;
    EXPECT_FALSE(OnConsoleControl(type));
    EXPECT_TRUE(g_running.load());
  }
}

// Windows ends the process when the routine returns from close, logoff or shutdown: it
// returns only once the run has stopped in order, ending the process with the run's code.
TEST_F(RunSequenceTest, CloseEventReturnsOnlyAfterTheOrderlyStop) {
  audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(40, 0)};
  std::vector<std::string> codes_when_routine_returned;
  std::thread closer([&] {
    process_.AwaitFirstBytes(10 * kRecordBytes);
    EXPECT_TRUE(process_.routine(2));  // CTRL_CLOSE_EVENT
    codes_when_routine_returned = Codes();
  });
  EXPECT_EQ(Run({u"--stream", u"mic"}), 0);
  closer.join();
  EXPECT_EQ(codes_when_routine_returned,
            (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}));
  EXPECT_EQ(process_.calls.back(), "ExitProcess 0");
}

// A write the reader holds cannot hold the stop: the session leaves it after 500 ms, and the
// routine still sees the orderly stop within its 3 s. The file it stalls in stays open.
TEST_F(RunSequenceTest, LogoffWhileAWriteIsStalledStillStopsInOrder) {
  audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(40, 0)};
  process_.stall_at_write = 5;
  uint64_t waited_ms = 0;
  std::thread closer([&] {
    process_.AwaitStall();
    const uint64_t start_ms = clock_.NowMs();
    testing::ClockTicker ticker(clock_);
    EXPECT_TRUE(process_.routine(5));  // CTRL_LOGOFF_EVENT
    waited_ms = clock_.NowMs() - start_ms;
  });
  EXPECT_EQ(Run({u"--stream", u"mic", u"--output", u"file", u"--output-path", u"out.raw"}), 0);
  closer.join();
  EXPECT_GE(waited_ms, kStalledWriteWaitMs);
  EXPECT_LT(waited_ms, kConsoleEndWaitMs);
  // What never came out is reported before the last line: the stalled record and every
  // frame captured after it, so the four written records and the line add up to all.
  ASSERT_EQ(Codes(),
            (std::vector<std::string>{"RECORDING_STARTED", "CAPTURE_STATUS", "RECORDING_STOPPED"}));
  const auto drop = nlohmann::json::parse(status_.Lines()[1]);
  EXPECT_EQ(drop["operation"], "FrameQueue.Push");
  EXPECT_EQ(drop["stream"], "mic");
  EXPECT_EQ(drop["dropped_ms"].get<uint64_t>(), (audio_.frames_released.load() / 320 - 4) * 20);
  EXPECT_EQ(process_.calls.back(), "ExitProcess 0");
  EXPECT_EQ(std::count(process_.calls.begin(), process_.calls.end(), "CloseHandle 34"), 0);
  process_.ReleaseStall();
  EXPECT_EQ(process_.files[FakeProcess::kFileHandle].size(), 5 * kRecordBytes);
}

// A host that cannot send console events writes "stop": the same orderly stop, whatever
// lines come before it and however the pipe cuts them.
TEST_F(RunSequenceTest, StopLineOnStandardInputStopsInOrder) {
  stop_on_stdin_line_ = true;
  audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(40, 0)};
  process_.stdin_chunks = {"start\n", "  st", "op \r\n"};
  std::thread host([&] {
    process_.AwaitFirstBytes(3 * kRecordBytes);
    process_.ReleaseStdin(3);
  });
  EXPECT_EQ(Run({u"--stream", u"mic", u"--output", u"file", u"--output-path", u"out.raw"}), 0);
  host.join();
  EXPECT_EQ(Codes(), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}));
  // Nothing captured before the stop is lost.
  EXPECT_EQ(process_.files[FakeProcess::kFileHandle].size(),
            audio_.frames_released.load() / 320 * kRecordBytes);
  process_.ReleaseStdin(1);  // the end of input lets the reader go
  process_.AwaitStdinTaken(4);
}

// Standard input that ends at once (closed, or the null device) changes nothing: the run
// goes on until a console event.
TEST_F(RunSequenceTest, StandardInputEndingAtOnceChangesNothing) {
  stop_on_stdin_line_ = true;
  audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(40, 0)};
  process_.ReleaseStdin(1);
  std::thread host([&] {
    process_.AwaitStdinTaken(1);
    process_.AwaitFirstBytes(40 * kRecordBytes);
    EXPECT_TRUE(g_running.load());
    process_.routine(0);  // CTRL_C_EVENT
  });
  EXPECT_EQ(Run({u"--stream", u"mic", u"--output", u"file", u"--output-path", u"out.raw"}), 0);
  host.join();
  EXPECT_EQ(Codes(), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}));
}

// A stop while frames are still queued writes them before the last line: nothing captured
// before the stop is lost when the reader keeps reading.
TEST_F(RunSequenceTest, FramesQueuedAtTheStopAreWritten) {
  audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(40, 0)};
  process_.stall_at_write = 2;
  std::thread stopper([&] {
    process_.AwaitStall();
    process_.routine(0);  // CTRL_C_EVENT while the second record is held
    process_.ReleaseStall();
  });
  EXPECT_EQ(Run({u"--stream", u"mic", u"--output", u"file", u"--output-path", u"out.raw"}), 0);
  stopper.join();
  EXPECT_EQ(Codes(), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}));
  const std::vector<uint8_t>& file = process_.files[FakeProcess::kFileHandle];
  const uint64_t captured = audio_.frames_released.load() / 320;
  ASSERT_GE(captured, 2u);
  ASSERT_EQ(file.size(), captured * kRecordBytes);
  for (uint64_t i = 0; i < captured; ++i) {  // frame i carries samples i, i + 1, ...
    int16_t first = 0;
    std::memcpy(&first, file.data() + i * kRecordBytes + 32, 2);
    EXPECT_EQ(first, static_cast<int16_t>(i));
  }
}

// A run that cannot finish does not keep the routine: it gives up after 3 s on the clock
// and leaves the ending to the system.
TEST_F(RunSequenceTest, ShutdownEventGivesUpOnARunThatDoesNotFinish) {
  std::optional<ConsoleRun> run;
  run.emplace(process_, clock_);
  const uint64_t start_ms = clock_.NowMs();
  {
    testing::ClockTicker ticker(clock_);
    EXPECT_TRUE(OnConsoleControl(6));  // CTRL_SHUTDOWN_EVENT
  }
  EXPECT_GE(clock_.NowMs() - start_ms, kConsoleEndWaitMs);
  EXPECT_LT(clock_.NowMs() - start_ms, kConsoleEndWaitMs + 1000);
  EXPECT_TRUE(process_.calls.empty());  // no ExitProcess
  // Once the run has finished, the routine ends the process at once with its code.
  run->Finish(1);
  EXPECT_TRUE(OnConsoleControl(2));
  EXPECT_EQ(process_.calls, std::vector<std::string>{"ExitProcess 1"});
  run.reset();
  EXPECT_TRUE(OnConsoleControl(2));  // no run: nothing to wait for
  EXPECT_EQ(process_.calls.size(), 1u);
}

// Both streams' records share one counter in the order they are written, whether the
// writer thread writes them or, where the output has a write that never waits, the capture
// threads do while the writer has nothing to write (here the output would wait now and then,
// and takes a record in part now and then, its rest left to the thread).
TEST_F(RunSequenceTest, BothStreamsShareOneSequenceAndStopCleanlyOnCtrlC) {
  Expect80RecordsInOneSequence(/*no_wait=*/false);
}

TEST_F(RunSequenceTest, BothStreamsShareOneSequenceWrittenAtOnceWherePossible) {
  Expect80RecordsInOneSequence(/*no_wait=*/true);
}

TEST_F(RunSequenceTest, MicrophoneFailingToStartStopsTheSystemThreadAndPrintsOnlyThat) {
  ConnectionScript mic_fails;
  mic_fails.failures["Start"] = 0x8889000A;
  audio_.flow_scripts[0] = {ConnectionScript{}, Streaming(5, 0)};
  audio_.flow_scripts[1] = {ConnectionScript{}, mic_fails};
  EXPECT_EQ(Run({u"--stream", u"both"}), 1);
  ASSERT_EQ(status_.Lines().size(), 1u);
  const auto line = nlohmann::json::parse(status_.Lines()[0]);
  EXPECT_EQ(line["stream"], "mic");
  EXPECT_EQ(line["operation"], "Start");
  EXPECT_EQ(line["code"], "DEVICE_NOT_AVAILABLE");
}

TEST_F(RunSequenceTest, WriteFailureMidRunStopsWithStatus1) {
  audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(20, 0)};
  process_.fail_at_write = 4;
  EXPECT_EQ(Run({u"--stream", u"mic"}), 1);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"RECORDING_STARTED", "OUTPUT_WRITE_FAILED",
                                               "RECORDING_STOPPED"}));
  EXPECT_EQ(process_.files[FakeProcess::kStdoutHandle].size(), 3 * kRecordBytes);
}

TEST_F(RunSequenceTest, RuntimeFailureIsPrintedAfterTheJoinsThenStopped) {
  ConnectionScript broken = Streaming(3, 0);
  Wake wake;
  wake.first_size_hr = 0x88890007;
  broken.wakes.push_back(wake);
  audio_.flow_scripts[0] = {ConnectionScript{}, broken};
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(Codes(),
            (std::vector<std::string>{"RECORDING_STARTED", "CAPTURE_FAILED", "RECORDING_STOPPED"}));
  EXPECT_EQ(nlohmann::json::parse(status_.Lines()[1])["operation"], "GetNextPacketSize");
}

TEST_F(RunSequenceTest, EchoCancelledStartFailuresEndAfterTheCoordinatorsLine) {
  const struct {
    const char16_t* mode;
    bool create_fails;
    const char* status;
    const char* backend;
  } cases[] = {
      {u"system", false, "aec_system_unavailable", "windows_system_aec"},
      {u"auto", true, "aec_disabled", "webrtc_aec"},
      {u"webrtc", true, "aec_disabled", "webrtc_aec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status));
    g_running = true;
    audio_.flow_scripts[0] = {ConnectionScript{}, Streaming(3, 0)};
    audio_.flow_scripts[1] = {ConnectionScript{}, Streaming(3, 0)};
    apm_.create_fails = c.create_fails;
    StatusCapture status;
    EXPECT_EQ(Run({u"--stream", u"both", u"--aec", c.mode}), 1);
    ASSERT_EQ(status.Lines().size(), 2u);
    const auto first = nlohmann::json::parse(status.Lines()[0]);
    EXPECT_EQ(first["status"], c.status);
    EXPECT_EQ(first["backend"], c.backend);
    EXPECT_EQ(first["stage"], "start");
    const auto second = nlohmann::json::parse(status.Lines()[1]);
    EXPECT_EQ(second["code"], "CAPTURE_FAILED");
    EXPECT_EQ(second["raw_code"], "CAPTURE_FAILED");
    EXPECT_EQ(second["operation"], "AecCoordinator.Start");
    EXPECT_EQ(second["backend"], c.backend);
    EXPECT_EQ(second["stream"], "mic");
  }
  EXPECT_EQ(status_.Lines().size(), 0u);
}

}  // namespace
}  // namespace loopcap
