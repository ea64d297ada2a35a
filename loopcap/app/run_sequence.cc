#include "app/run_sequence.h"

#include <optional>
#include <string>

#include "app/console_events.h"
#include "app/stdin_stop.h"
#include "capture/endpoint.h"
#include "diag/classify.h"
#include "diag/status_output.h"
#include "ports/running.h"
#include "project_version.h"
#include "session/capture_session.h"
#include "session/echo_cancelled_session.h"

namespace loopcap {
namespace {

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

// A failure line of the run sequence itself: no stream, no platform code, no operation.
void EmitRunFailure(DiagnosticCode code, ErrorStage stage) {
  EmitFailure(MakeDiagnosticError(code, {}, stage, nullptr));
}

// WaitNamedPipeW returns at once while no instance of the pipe exists, so a host that starts
// its pipe server just after loopcap would be refused at once: keep asking until the pipe
// is there or 5000 ms have passed.
void WaitForNamedPipe(const std::u16string& path, ProcessPort& process,
                      PerformanceCounterPort& clock) {
  const uint64_t start_ns = MonotonicNowNs(clock);
  for (;;) {
    const uint64_t elapsed_ms = (MonotonicNowNs(clock) - start_ns) / 1'000'000;
    if (elapsed_ms >= kNamedPipeWaitMs) return;
    if (process.WaitNamedPipeW(path, static_cast<uint32_t>(kNamedPipeWaitMs - elapsed_ms))) return;
    process.Sleep(kNamedPipePollMs);
  }
}

}  // namespace

bool IsNamedPipePath(const std::u16string& path) {
  return std::u16string_view(path).substr(0, kPipePrefix.size()) == kPipePrefix;
}

bool OpenOutputSink(const CaptureOptions& options, OutputSink& sink, ProcessPort& process,
                    PerformanceCounterPort& clock) {
  sink.sequence = 0;
  if (options.output == OutputKind::kStdout) {
    const OutputHandle handle = process.GetStdOutputHandle();
    if (handle == 0 || handle == kInvalidOutputHandle) return false;
    sink.handle = handle;
    sink.owned = false;
    return true;
  }
  CreateDisposition disposition = CreateDisposition::kCreateAlways;
  if (IsNamedPipePath(options.output_path)) {
    disposition = CreateDisposition::kOpenExisting;
    // The open is tried whatever the wait says: the server may appear just after it.
    WaitForNamedPipe(options.output_path, process, clock);
  }
  const OutputHandle handle = process.CreateFileW(options.output_path, disposition);
  if (handle == kInvalidOutputHandle) return false;
  sink.handle = handle;
  sink.owned = true;
  return true;
}

SessionConfig SessionConfigFor(const CaptureOptions& options) {
  SessionConfig config;
  config.sources.clear();
  if (options.stream != StreamSelection::kMic) config.sources.push_back(CaptureSource::kSystem);
  if (options.stream != StreamSelection::kSystem) config.sources.push_back(CaptureSource::kMic);
  config.echo = options.aec;
  return config;
}

namespace {

// The steps from the command line to the exit code; the console routine waits for them.
int RunSteps(std::span<const std::u16string> args, LoopcapPlatform& platform) {
  ProcessPort& process = *platform.process;
  AudioPlatform& audio = *platform.capture.platform;
  SetPlatformBackend(*platform.backend);
  (void)process.SetConsoleCtrlHandler(&OnConsoleControl);

  // A host asks which program it has: the version alone, on standard output.
  if (args.size() == 2 && args[1] == u"--version") {
    const std::string line = "loopcap " + std::string(kProjectVersion) + "\n";
    uint32_t written = 0;
    const OutputHandle out = process.GetStdOutputHandle();
    const bool wrote =
        out != kInvalidOutputHandle &&
        platform.output->WriteFile(out, reinterpret_cast<const uint8_t*>(line.data()),
                                   static_cast<uint32_t>(line.size()), &written) == 0 &&
        written == line.size();
    return wrote ? 0 : 1;
  }

  CaptureOptions options;
  const bool parsed = ParseCommandLine(args, options);
  // A Windows pipe path elsewhere would only create a strangely named file.
  const bool foreign_pipe = parsed && !process.HasNamedPipes() &&
                            options.output == OutputKind::kFile &&
                            IsNamedPipePath(options.output_path);
  if (!parsed || foreign_pipe) {
    EmitRunFailure(DiagnosticCode::kInvalidArgs, ErrorStage::kPreflight);
    if (foreign_pipe) WriteStatusText(kNamedPipeRefusal);
    WriteStatusText(process.HasNamedPipes() ? kUsageText : kUsageTextNoExe);
    return 2;
  }

  const uint32_t com = audio.CoInitializeEx();
  if (!Succeeded(com) && com != kRpcEChangedMode) {
    EmitRunFailure(DiagnosticCode::kCaptureFailed, ErrorStage::kPreflight);
    return 1;
  }
  const bool com_initialised = Succeeded(com);

  std::optional<StdinStopWatcher> stdin_stop;
  if (platform.stop_on_stdin_line) stdin_stop.emplace(process);

  const SessionConfig config = SessionConfigFor(options);
  for (const CaptureSource source : config.sources) {
    const DiagnosticError record = PreflightEndpoint(source, audio);
    if (record.code != DiagnosticCode::kNone) {
      EmitFailure(record);
      if (com_initialised) audio.CoUninitialize();
      return 1;
    }
  }

  if (!Succeeded(audio.MFStartup())) {
    EmitRunFailure(DiagnosticCode::kResampleFailed, ErrorStage::kResample);
    if (com_initialised) audio.CoUninitialize();
    return 1;
  }

  OutputSink sink;
  sink.port = platform.output;
  sink.no_wait = platform.no_wait_output;
  sink.clock = platform.capture.clock;
  if (!OpenOutputSink(options, sink, process, *platform.capture.clock)) {
    EmitRunFailure(DiagnosticCode::kOutputWriteFailed, ErrorStage::kWrite);
    audio.MFShutdown();
    if (com_initialised) audio.CoUninitialize();
    return 1;
  }

  const bool echo_cancelled = config.sources.size() == 2 && config.echo != AecMode::kOff;
  const int code = echo_cancelled
                       ? RunEchoCancelledSession(config, sink, com_initialised, platform.capture,
                                                 platform.make_processor)
                       : RunCaptureSession(config, sink, com_initialised, platform.capture);
  // A write left stalled still uses the handle; the process's end closes it.
  if (sink.owned && sink.handle != kInvalidOutputHandle && !OutputAbandoned(sink)) {
    process.CloseHandle(sink.handle);
  }
  return code;
}

}  // namespace

int RunLoopcap(std::span<const std::u16string> args, LoopcapPlatform& platform) {
  ConsoleRun console_run(*platform.process, *platform.capture.clock);
  const int code = RunSteps(args, platform);
  console_run.Finish(code);
  return code;
}

}  // namespace loopcap
