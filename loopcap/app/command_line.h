// loopcap's command line. The parser only accepts or refuses; the run sequence prints the
// INVALID_ARGS line and the usage text for a refusal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "aec/aec_mode.h"

namespace loopcap {

enum class StreamSelection : int32_t { kSystem = 0, kMic = 1, kBoth = 2 };
enum class OutputKind : int32_t { kStdout = 0, kFile = 1 };

struct CaptureOptions {
  StreamSelection stream = StreamSelection::kSystem;
  OutputKind output = OutputKind::kStdout;
  AecMode aec = AecMode::kOff;
  std::u16string output_path;
};

inline constexpr std::string_view kUsageText =
    "Usage: loopcap.exe [--stream system|mic|both] [--aec off|auto|webrtc|system] "
    "[--output stdout|file] [--output-path <path>]\n";
// The same on a platform whose program has no .exe and whose pipes are FIFOs.
inline constexpr std::string_view kUsageTextNoExe =
    "Usage: loopcap [--stream system|mic|both] [--aec off|auto|webrtc|system] "
    "[--output stdout|file] [--output-path <path>]\n";
inline constexpr std::string_view kNamedPipeRefusal =
    "loopcap: \\\\.\\pipe\\ paths name Windows named pipes; give the path of a FIFO "
    "instead\n";

// args[0] is the program path. Fields set before a refusal are left as they are.
bool ParseCommandLine(std::span<const std::u16string> args, CaptureOptions& options);

}  // namespace loopcap
