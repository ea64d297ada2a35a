// pointer-relay's command line: accepted options written out again parse to the same;
// --help prints the usage line on stdout with status 0; a refusal is one line on stderr,
// status 2, and nothing on stdout.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "core/options.h"
#include "fuzz_args.h"
#include "fuzz_check.h"

using namespace pointer_relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::vector<std::u16string> args = FuzzArguments(
      input, {"--heartbeat-ms", "--move-interval-ms", "--event-queue-capacity", "-h", "--help", "0",
              "+16", "18446744073709551615", "18446744073709551616", "-1", "007"});
  const ParseResult result = ParseArguments(args);
  if (const auto* options = std::get_if<ReporterOptions>(&result)) {
    const std::vector<std::u16string> again{u"pointer-relay",
                                            u"--heartbeat-ms",
                                            Widen(std::to_string(options->heartbeat_ms)),
                                            u"--move-interval-ms",
                                            Widen(std::to_string(options->move_interval_ms)),
                                            u"--event-queue-capacity",
                                            Widen(std::to_string(options->event_queue_capacity))};
    const ParseResult again_result = ParseArguments(again);
    const auto* reparsed = std::get_if<ReporterOptions>(&again_result);
    FUZZ_CHECK(reparsed != nullptr);
    FUZZ_CHECK(reparsed->heartbeat_ms == options->heartbeat_ms &&
               reparsed->move_interval_ms == options->move_interval_ms &&
               reparsed->event_queue_capacity == options->event_queue_capacity);
    return 0;
  }
  const auto& exit = std::get<CommandLineExit>(result);
  if (exit.status == 0) {
    FUZZ_CHECK(exit.output_text == kUsageText && exit.error_text.empty());
    return 0;
  }
  FUZZ_CHECK(exit.status == 2);
  FUZZ_CHECK(exit.output_text.empty());
  // One refusal: one of the three messages (an argument it quotes may hold a line feed).
  const std::string& text = exit.error_text;
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  FUZZ_CHECK(text.rfind("unknown argument: ", 0) == 0 ||
             text.rfind("missing value for --", 0) == 0 || text.rfind("invalid --", 0) == 0);
  return 0;
}
