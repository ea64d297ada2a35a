// aud0: checks an AUD0 capture and tells what is in it.
//
//   aud0 [--json] [--wav PREFIX] [FILE]
//
// Reads FILE, or standard input when FILE is absent or "-". Exit status 0 when every
// record is valid and the sequence has no break, 1 otherwise, 2 for a bad command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "inspector.h"

namespace {

constexpr const char* kUsage = "usage: aud0 [--json] [--wav PREFIX] [FILE|-]\n";

// One WAV file per stream, sized when the stream ends.
struct WavWriter {
  std::FILE* file = nullptr;
  uint32_t data_bytes = 0;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string wav_prefix;
  std::string path = "-";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--wav" && i + 1 < argc) {
      wav_prefix = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if ((arg.empty() || arg[0] != '-' || arg == "-") && path == "-") {
      path = arg;
    } else {
      std::fprintf(stderr, "aud0: unexpected argument: %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  std::FILE* input = stdin;
  if (path != "-") {
    input = std::fopen(path.c_str(), "rb");
    if (input == nullptr) {
      std::fprintf(stderr, "aud0: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif

  WavWriter wavs[2];
  aud0::Inspector inspector([&](const loopcap::AudioFrame& frame, uint32_t) {
    if (wav_prefix.empty()) return;
    WavWriter& wav = wavs[static_cast<int>(frame.source) - 1];
    if (wav.file == nullptr && !wav.failed) {
      const std::string name = wav_prefix + "-" + loopcap::StreamWord(frame.source) + ".wav";
      wav.file = std::fopen(name.c_str(), "wb");
      wav.failed =
          wav.file == nullptr || std::fwrite(aud0::WavHeader(0).data(), 1, 44, wav.file) != 44;
      if (wav.failed) std::fprintf(stderr, "aud0: cannot write %s\n", name.c_str());
    }
    if (wav.failed) return;
    uint8_t bytes[loopcap::kRecordPayloadBytes];
    for (size_t i = 0; i < loopcap::kFrameSamples; ++i) {
      const auto sample = static_cast<uint16_t>(frame.samples[i]);
      bytes[2 * i] = static_cast<uint8_t>(sample);
      bytes[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    wav.failed = std::fwrite(bytes, 1, sizeof bytes, wav.file) != sizeof bytes;
    wav.data_bytes += sizeof bytes;
  });

  std::vector<uint8_t> buffer(1 << 16);
  std::optional<aud0::InspectError> error;
  for (size_t got; !error && (got = std::fread(buffer.data(), 1, buffer.size(), input)) > 0;) {
    error = inspector.Feed(buffer.data(), got);
  }
  const bool read_failed = std::ferror(input) != 0;
  if (!error) error = inspector.Finish();
  if (input != stdin) std::fclose(input);

  bool wav_failed = false;
  for (WavWriter& wav : wavs) {
    if (wav.file == nullptr) continue;
    const auto header = aud0::WavHeader(wav.data_bytes);
    wav_failed |= wav.failed || std::fseek(wav.file, 0, SEEK_SET) != 0 ||
                  std::fwrite(header.data(), 1, header.size(), wav.file) != header.size();
    wav_failed |= std::fclose(wav.file) != 0;
  }

  const std::string report =
      json ? aud0::FormatJsonReport(inspector) : aud0::FormatReport(inspector);
  std::fputs(report.c_str(), stdout);
  if (read_failed) std::fprintf(stderr, "aud0: read error: %s\n", std::strerror(errno));
  if (error) {
    std::fprintf(stderr, "aud0: error at byte %llu: %s\n",
                 static_cast<unsigned long long>(error->offset), error->message.c_str());
  }
  if (inspector.sequence_breaks() != 0) {
    std::fprintf(stderr, "aud0: %llu sequence breaks (records lost or reordered)\n",
                 static_cast<unsigned long long>(inspector.sequence_breaks()));
  }
  return error || read_failed || wav_failed || inspector.sequence_breaks() != 0 ? 1 : 0;
}
