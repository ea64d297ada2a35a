// The whole plain-session path at full speed: synthetic endpoints deliver 10 ms packets of
// 48 kHz stereo float as fast as the capture threads take them; the resampler (the Linux
// transform, at 48 kHz the minimum-phase decimator), cutter, queue, session and writer (to
// /dev/null) run for real. Reports frames per second, CPU per second of audio and the
// resident memory over the simulated run.
//
//   capture_path_bench [SIMULATED_SECONDS=600] [--stalled]
//
// --stalled: the writer blocks after the first frame, so memory shows the queue cap.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/run_sequence.h"
#include "diag/status_output.h"
#include "platform/linux/posix_output.h"
#include "ports/running.h"
#include "session/capture_session.h"
#include "synthetic_endpoint.h"

namespace loopcap {
namespace {

constexpr uint32_t kPacketFrames = 480;

// Packets as fast as they are asked for; the run stops when every source has delivered its
// share.
class SyntheticConnection final : public SucceedingActivation {
 public:
  SyntheticConnection(std::atomic<int>& sources_left, uint64_t packets)
      : sources_left_(sources_left), packets_left_(packets) {
    data_.resize(kPacketFrames * 2);
    for (uint32_t f = 0; f < kPacketFrames; ++f) {
      const float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * f / 48000.0));
      data_[2 * f] = data_[2 * f + 1] = v;
    }
  }
  WaitOutcome WaitForMultipleObjects(uint32_t) override {
    if (packets_left_ == 0) {
      if (!done_) {
        done_ = true;
        if (sources_left_.fetch_sub(1) == 1) g_running.exchange(false);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return WaitOutcome::kTimeout;
    }
    return WaitOutcome::kAudioEvent;
  }
  uint32_t GetNextPacketSize(uint32_t* frames) override {
    *frames = packets_left_ != 0 && !taken_ ? kPacketFrames : 0;
    return 0;
  }
  uint32_t GetBuffer(CapturedPacket* packet) override {
    *packet = CapturedPacket{reinterpret_cast<const uint8_t*>(data_.data()), kPacketFrames, 0, 0,
                             position_ += 100'000};
    taken_ = true;
    return 0;
  }
  uint32_t ReleaseBuffer(uint32_t) override {
    --packets_left_;
    taken_ = false;
    return 0;
  }

 private:
  std::atomic<int>& sources_left_;
  uint64_t packets_left_;
  bool taken_ = false;
  bool done_ = false;
  uint64_t position_ = 0;
  std::vector<float> data_;
};

class SyntheticPlatform final : public SucceedingPlatform {
 public:
  SyntheticPlatform(int sources, uint64_t packets) : sources_left_(sources), packets_(packets) {}
  std::unique_ptr<EndpointConnection> NewConnection() override {
    return std::make_unique<SyntheticConnection>(sources_left_, packets_);
  }
  void Sleep(uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  std::atomic<int> sources_left_;
  uint64_t packets_;
};

// Blocks every write after the first, as a host that stopped reading.
class StalledOutput final : public OutputPort {
 public:
  uint32_t WriteFile(OutputHandle, const uint8_t*, uint32_t size, uint32_t* written) override {
    if (writes_++ > 0) {
      while (g_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 232;
    }
    *written = size;
    return 0;
  }

 private:
  int writes_ = 0;
};

class NullStatus final : public StatusOutput {
 public:
  void WriteAndFlush(std::string_view) override {}
};

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void RunOnce(StreamSelection stream, uint64_t seconds, bool stalled) {
  const int sources = stream == StreamSelection::kBoth ? 2 : 1;
  SyntheticPlatform platform(sources, seconds * 100);
  linux_audio::MonotonicCounter counter;
  linux_audio::PosixOutputPort posix_output;
  StalledOutput stalled_output;
  const int fd = open("/dev/null", O_WRONLY);
  OutputSink sink{static_cast<OutputHandle>(fd),
                  true,
                  0,
                  stalled ? static_cast<OutputPort*>(&stalled_output) : &posix_output,
                  &counter,
                  nullptr};
  CaptureServices services{&platform, &counter, [] { return CreatePlatformResamplerTransform(); }};
  CaptureOptions options;
  options.stream = stream;
  const SessionConfig config = SessionConfigFor(options);
  g_running = true;

  std::atomic<bool> sampling{true};
  std::vector<long> rss;
  std::thread sampler([&] {
    while (sampling.load()) {
      rss.push_back(ResidentKb());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const double cpu_before = CpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  const int code = RunCaptureSession(config, sink, false, services);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = CpuSeconds() - cpu_before;
  sampling = false;
  sampler.join();
  close(fd);

  const double audio_seconds = static_cast<double>(seconds) * sources;
  const long first = rss.front();
  long peak = 0;
  for (const long kb : rss) peak = std::max(peak, kb);
  const char* name = stream == StreamSelection::kBoth  ? "both"
                     : stream == StreamSelection::kMic ? "mic"
                                                       : "system";
  std::printf(
      "%-6s %s%4llu s simulated per stream: exit %d, %.2f s wall, %.0fx real time, %.0f frames/s, "
      "%.3f ms CPU per second of audio, RSS %ld kB at start, peak %ld kB, at end %ld kB\n",
      name, stalled ? "(stalled writer) " : "", static_cast<unsigned long long>(seconds), code,
      wall, static_cast<double>(seconds) / wall, sink.sequence / wall, cpu * 1000 / audio_seconds,
      first, peak, rss.back());
}

}  // namespace
}  // namespace loopcap

int main(int argc, char** argv) {
  uint64_t seconds = 600;
  bool stalled = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stalled") == 0) {
      stalled = true;
    } else {
      seconds = std::strtoull(argv[i], nullptr, 10);
    }
  }
  static loopcap::NullStatus quiet;  // the stalled run's drop reports are not the point here
  loopcap::SetStatusOutput(&quiet);
  if (stalled) {
    loopcap::RunOnce(loopcap::StreamSelection::kBoth, seconds, true);
    return 0;
  }
  loopcap::RunOnce(loopcap::StreamSelection::kMic, seconds, false);
  loopcap::RunOnce(loopcap::StreamSelection::kSystem, seconds, false);
  loopcap::RunOnce(loopcap::StreamSelection::kBoth, seconds, false);
  return 0;
}
