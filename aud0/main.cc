// aud0: checks an AUD0 capture and tells what is in it.
//
//   aud0 [--json] [--wav PREFIX] [--plot FILE.png] [FILE]
//
// Reads FILE, or standard input when FILE is absent or "-". Exit status 0 when every
// record is valid and each stream is continuous (no sequence break, every timestamp step
// 20 ms within 1 ms); 1 for any fault in the input or any output that cannot be written;
// 2 for a bad command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "inspector.h"
#include "project_version.h"
#ifdef AUD0_HAS_PLOT
#include "plot.h"
#endif

namespace {

constexpr const char* kUsage = "usage: aud0 [--json] [--wav PREFIX] [--plot FILE.png] [FILE|-]\n";

// One WAV file per stream, sized when the stream ends.
struct WavWriter {
  std::string name;
  std::FILE* file = nullptr;
  uint64_t data_bytes = 0;
  bool failed = false;
};

int Refuse(const std::string& message) {
  std::fprintf(stderr, "aud0: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string wav_prefix;
  std::string plot_path;
  std::string path = "-";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--wav") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("missing value for --wav");
      wav_prefix = argv[++i];
    } else if (arg == "--plot") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("missing value for --plot");
#ifndef AUD0_HAS_PLOT
      return Refuse("--plot is not available in this build (it needs cairo)");
#endif
      plot_path = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("aud0 %.*s\n", static_cast<int>(kProjectVersion.size()), kProjectVersion.data());
      return 0;
    } else if ((arg.empty() || arg[0] != '-' || arg == "-") && path == "-") {
      path = arg;
    } else {
      return Refuse("unexpected argument: " + arg);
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
#ifdef AUD0_HAS_PLOT
  aud0::LevelTimeline timeline;
#endif
  aud0::Inspector inspector([&](const loopcap::AudioFrame& frame, uint32_t sequence) {
#ifdef AUD0_HAS_PLOT
    if (!plot_path.empty()) timeline.Add(frame, sequence);
#else
    (void)sequence;
#endif
    if (wav_prefix.empty()) return;
    WavWriter& wav = wavs[static_cast<int>(frame.source) - 1];
    if (wav.file == nullptr && !wav.failed) {
      wav.name = wav_prefix + "-" + loopcap::StreamWord(frame.source) + ".wav";
      wav.file = std::fopen(wav.name.c_str(), "wb");
      const auto header = aud0::WavHeader(0);
      wav.failed = wav.file == nullptr ||
                   std::fwrite(header.data(), 1, header.size(), wav.file) != header.size();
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

  bool output_failed = false;
  for (WavWriter& wav : wavs) {
    if (wav.name.empty()) continue;
    if (wav.file != nullptr) {
      const auto header = aud0::WavHeader(wav.data_bytes);
      wav.failed |= std::fseek(wav.file, 0, SEEK_SET) != 0 ||
                    std::fwrite(header.data(), 1, header.size(), wav.file) != header.size();
      wav.failed |= std::fclose(wav.file) != 0;
    }
    if (wav.failed) {
      std::fprintf(stderr, "aud0: cannot write %s: %s\n", wav.name.c_str(), std::strerror(errno));
      output_failed = true;
    }
  }

#ifdef AUD0_HAS_PLOT
  if (!plot_path.empty()) {
    const std::string name =
        path == "-" ? std::string("standard input") : path.substr(path.find_last_of('/') + 1);
    std::string why;
    if (!aud0::WritePlot(timeline, name, plot_path, &why)) {
      std::fprintf(stderr, "aud0: cannot write %s: %s\n", plot_path.c_str(), why.c_str());
      output_failed = true;
    }
  }
#endif

  const std::string report =
      json ? aud0::FormatJsonReport(inspector) : aud0::FormatReport(inspector);
  if (std::fputs(report.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ||
      std::ferror(stdout) != 0) {
    std::fprintf(stderr, "aud0: cannot write the report to standard output: %s\n",
                 std::strerror(errno));
    output_failed = true;
  }
  if (read_failed) std::fprintf(stderr, "aud0: read error: %s\n", std::strerror(errno));
  if (error) {
    std::fprintf(stderr, "aud0: error at byte %llu: %s\n",
                 static_cast<unsigned long long>(error->offset), error->message.c_str());
  }
  if (inspector.sequence_breaks() != 0) {
    std::fprintf(stderr, "aud0: %llu sequence breaks (records lost or reordered)\n",
                 static_cast<unsigned long long>(inspector.sequence_breaks()));
  }
  if (!inspector.continuous()) {
    std::fprintf(stderr, "aud0: not continuous: %zu gaps, timing faults or sequence breaks\n",
                 inspector.faults().size());
  }
  return error || read_failed || output_failed || !inspector.continuous() ? 1 : 0;
}
