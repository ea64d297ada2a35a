// An hour of capture in simulated time: both sessions (plain with both streams, and echo-
// cancelled) run their real threads, resampler, cutter, queue, coordinator and writer
// against synthetic endpoints paced by a simulated clock, with a device change every 5
// minutes and a reader that stalls for 40 s twice. Reports the resident memory at every
// simulated minute, frames per stream in (what the sources delivered, in frames) and out
// (records written), and the drops the status lines reported; checks that memory stays
// flat after the first minute and that every frame is written or reported dropped; the exit
// status says whether every frame was accounted for.
//
//   soak_bench [SIMULATED_MINUTES=60]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>
#include <vector>

#include "diag/status_output.h"
#include "platform/linux/soxr_resampler.h"
#include "ports/audio_processing_port.h"
#include "ports/running.h"
#include "session/capture_session.h"
#include "session/echo_cancelled_session.h"
#include "synthetic_endpoint.h"

namespace loopcap {
namespace {

constexpr uint64_t kTickNs = 10'000'000;  // one packet per source per tick
constexpr uint32_t kPacketFrames = 480;   // 10 ms at 48 kHz
constexpr uint64_t kDeviceChangeEveryNs = 300'000'000'000;
constexpr uint64_t kMinuteNs = 60'000'000'000;

// Simulated time, moved on by the conductor one tick at a time once every source has taken
// its packet of the tick; everything else waits on it.
struct SimulatedTime {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t now_ns = 1'000'000'000;
  std::array<uint64_t, 2> next_packet_ns{};  // per source: the packet not yet taken
  std::array<bool, 2> connected{};
  bool stopping = false;

  uint64_t Now() {
    std::lock_guard<std::mutex> lock(mutex);
    return now_ns;
  }
};

class SimulatedCounter final : public PerformanceCounterPort {
 public:
  explicit SimulatedCounter(SimulatedTime& time) : time_(time) {}
  uint64_t QueryPerformanceCounter() override { return time_.Now() / 100; }
  uint64_t QueryPerformanceFrequency() override { return 10'000'000; }

 private:
  SimulatedTime& time_;
};

class PacedConnection final : public SucceedingActivation {
 public:
  PacedConnection(SimulatedTime& time, std::array<std::atomic<uint64_t>, 2>& delivered)
      : time_(time), delivered_(delivered) {
    data_.resize(kPacketFrames * 2);
  }
  // The source is known from the data flow the activation asks for: loopback is the render
  // endpoint.
  uint32_t GetDefaultAudioEndpoint(DataFlow flow) override {
    index_ = flow == DataFlow::kRender ? 0 : 1;
    std::lock_guard<std::mutex> lock(time_.mutex);
    time_.next_packet_ns[index_] = time_.now_ns;
    time_.connected[index_] = true;
    registered_ = true;
    // The next change falls on the next 5-minute mark after this connection's start.
    next_change_ns_ = (time_.now_ns / kDeviceChangeEveryNs + 1) * kDeviceChangeEveryNs;
    time_.changed.notify_all();
    return 0;
  }
  ~PacedConnection() override {
    if (!registered_) return;
    std::lock_guard<std::mutex> lock(time_.mutex);
    time_.connected[index_] = false;
    time_.changed.notify_all();
  }

  WaitOutcome WaitForMultipleObjects(uint32_t) override {
    std::unique_lock<std::mutex> lock(time_.mutex);
    time_.changed.wait(lock, [&] {
      return time_.stopping || !g_running.load() || time_.next_packet_ns[index_] <= time_.now_ns;
    });
    if (time_.stopping || !g_running.load()) return WaitOutcome::kTimeout;
    if (time_.now_ns >= next_change_ns_) {
      next_change_ns_ = UINT64_MAX;
      return WaitOutcome::kDeviceChange;
    }
    return WaitOutcome::kAudioEvent;
  }
  uint32_t GetNextPacketSize(uint32_t* frames) override {
    std::lock_guard<std::mutex> lock(time_.mutex);
    *frames = time_.next_packet_ns[index_] <= time_.now_ns ? kPacketFrames : 0;
    return 0;
  }
  uint32_t GetBuffer(CapturedPacket* packet) override {
    uint64_t at_ns = 0;
    {
      std::lock_guard<std::mutex> lock(time_.mutex);
      at_ns = time_.next_packet_ns[index_];
    }
    // A tone whose loudness changes every 370 ms, so the echo canceller has a delay to find.
    const double level = (at_ns / 370'000'000) % 2 == 0 ? 0.4 : 0.05;
    for (uint32_t f = 0; f < kPacketFrames; ++f) {
      const double t = static_cast<double>(at_ns) / 1e9 + f / 48000.0;
      data_[2 * f] = data_[2 * f + 1] =
          static_cast<float>(level * std::sin(2 * std::numbers::pi * 440 * t));
    }
    *packet = CapturedPacket{reinterpret_cast<const uint8_t*>(data_.data()), kPacketFrames, 0,
                             position_, at_ns / 100};
    return 0;
  }
  uint32_t ReleaseBuffer(uint32_t frames) override {
    position_ += frames;
    delivered_[index_].fetch_add(frames);
    std::lock_guard<std::mutex> lock(time_.mutex);
    time_.next_packet_ns[index_] += kTickNs;
    time_.changed.notify_all();
    return 0;
  }

 private:
  SimulatedTime& time_;
  size_t index_ = 0;
  bool registered_ = false;
  std::array<std::atomic<uint64_t>, 2>& delivered_;
  uint64_t next_change_ns_ = 0;
  uint64_t position_ = 0;
  std::vector<float> data_;
};

class PacedPlatform final : public SucceedingPlatform {
 public:
  explicit PacedPlatform(SimulatedTime& time) : time_(time) {}
  std::unique_ptr<EndpointConnection> NewConnection() override {
    return std::make_unique<PacedConnection>(time_, delivered);
  }
  void Sleep(uint64_t) override {}  // the reconnect waits take no simulated time

  std::array<std::atomic<uint64_t>, 2> delivered{};

 private:
  SimulatedTime& time_;
};

// Counts records per stream; blocks while the simulated time is in a stall window.
class StallingOutput final : public OutputPort {
 public:
  StallingOutput(SimulatedTime& time, std::vector<std::pair<uint64_t, uint64_t>> stalls)
      : time_(time), stalls_(std::move(stalls)) {}
  uint32_t WriteFile(OutputHandle, const uint8_t* data, uint32_t size, uint32_t* written) override {
    {
      std::unique_lock<std::mutex> lock(time_.mutex);
      time_.changed.wait(lock, [&] { return time_.stopping || !Stalled(time_.now_ns); });
    }
    for (uint32_t at = 0; at + kRecordBytes <= size; at += kRecordBytes) {
      ++records[data[at + 5] == 1 ? 0 : 1];
    }
    *written = size;
    return 0;
  }
  std::array<std::atomic<uint64_t>, 2> records{};

  bool Stalled(uint64_t now) const {
    return std::any_of(stalls_.begin(), stalls_.end(),
                       [&](const auto& s) { return now >= s.first && now < s.second; });
  }
  SimulatedTime& time_;
  std::vector<std::pair<uint64_t, uint64_t>> stalls_;
};

// Adds up the drop reports and counts the reconnections.
class CountingStatus final : public StatusOutput {
 public:
  void WriteAndFlush(std::string_view text) override {
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (line.value("operation", "") == "FrameQueue.Push") {
      dropped_ms[line.value("stream", "") == "system" ? 0 : 1] += line.value("dropped_ms", 0.0);
    }
    if (line.value("status", "") == "reconnect_recovered") ++reconnections;
  }
  double Dropped(size_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_ms[stream];
  }
  std::mutex mutex_;
  std::array<double, 2> dropped_ms{};
  int reconnections = 0;
};

constexpr double kMostBehindMs = 3000;

// How far the output is behind the sources, in ms of audio, the stream furthest behind.
double Behind(PacedPlatform& platform, StallingOutput& output, CountingStatus& status) {
  double most = 0;
  for (size_t s = 0; s < 2; ++s) {
    const double behind =
        platform.delivered[s].load() / 48.0 - output.records[s].load() * 20.0 - status.Dropped(s);
    most = std::max(most, behind);
  }
  return most;
}

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool Soak(bool echo_cancelled, uint64_t minutes) {
  SimulatedTime time;
  SimulatedCounter counter(time);
  PacedPlatform platform(time);
  const uint64_t start = time.now_ns;
  StallingOutput output(time, {{start + 12 * kMinuteNs, start + 12 * kMinuteNs + 40'000'000'000},
                               {start + 41 * kMinuteNs, start + 41 * kMinuteNs + 40'000'000'000}});
  CountingStatus status;
  StatusOutput* const previous_status = SetStatusOutput(&status);
  OutputSink sink{1, false, 0, &output, &counter, nullptr};
  CaptureServices services{&platform, &counter, [] { return CreatePlatformResamplerTransform(); }};
  SessionConfig config;
  config.sources = {CaptureSource::kSystem, CaptureSource::kMic};
  config.echo = echo_cancelled ? AecMode::kWebrtc : AecMode::kOff;
  g_running = true;

  std::vector<long> rss;
  std::thread conductor([&] {
    const uint64_t end = start + minutes * kMinuteNs;
    rss.push_back(ResidentKb());
    std::unique_lock<std::mutex> lock(time.mutex);
    while (time.now_ns < end && g_running.load()) {
      // Each source takes its packet of this tick (or is between connections).
      time.changed.wait(lock, [&] {
        return !g_running.load() || (time.connected[0] && time.next_packet_ns[0] > time.now_ns &&
                                     time.connected[1] && time.next_packet_ns[1] > time.now_ns);
      });
      // Simulated time must not outrun the session: out of the stalls, it waits while the
      // output is more than a few seconds behind what was captured and still catching up
      // (drops are reported up to 10 s late, so "behind" alone could wait for ever).
      if (!output.Stalled(time.now_ns)) {
        lock.unlock();
        while (g_running.load() && Behind(platform, output, status) > kMostBehindMs) {
          const uint64_t written = output.records[0].load() + output.records[1].load();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (output.records[0].load() + output.records[1].load() == written) break;
        }
        lock.lock();
      }
      time.now_ns += kTickNs;
      if ((time.now_ns - start) % kMinuteNs == 0) {
        lock.unlock();
        rss.push_back(ResidentKb());
        lock.lock();
      }
      time.changed.notify_all();
    }
    // The stop lets go of what is still queued; let the session catch up first so the
    // figures show the run, not the stop. Whatever is left after 5 s is counted as lost.
    lock.unlock();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    double last = -1;
    for (;;) {
      const double behind = Behind(platform, output, status);
      if (behind == last || std::chrono::steady_clock::now() > give_up) break;
      last = behind;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lock.lock();
    time.stopping = true;
    g_running.exchange(false);
    time.changed.notify_all();
  });
  const int code = echo_cancelled ? RunEchoCancelledSession(config, sink, false, services,
                                                            [] { return NewAudioProcessing(); })
                                  : RunCaptureSession(config, sink, false, services);
  conductor.join();
  SetStatusOutput(previous_status);

  std::printf("%s session, %llu simulated minutes, exit %d, %d reconnections\n",
              echo_cancelled ? "echo-cancelled" : "plain (both streams)",
              static_cast<unsigned long long>(minutes), code, status.reconnections);
  std::printf("  RSS (kB) per minute:");
  for (size_t i = 0; i < rss.size(); ++i) std::printf("%s%ld", i % 12 == 0 ? "\n   " : " ", rss[i]);
  std::printf("\n");
  const long after_first = rss.size() > 1 ? rss[1] : rss[0];
  long highest = 0;
  for (size_t i = 1; i < rss.size(); ++i) highest = std::max(highest, rss[i]);
  const bool flat = highest - after_first <= 1024;
  // The frame queue's ring grows to its cap (30 s of each stream) in the first long stall and
  // never shrinks: memory then stays where that leaves it.
  std::printf("  RSS after the first minute %ld kB, highest later %ld kB: %s\n", after_first,
              highest,
              flat ? "flat within 1 MB" : "NOT flat within 1 MB (the queue grown to its cap)");

  bool accounted = true;
  for (size_t s = 0; s < 2; ++s) {
    const char* name = s == 0 ? "system" : "mic";
    const double in_ms = platform.delivered[s].load() / 48.0;  // 48 frames per ms
    const double out_ms = output.records[s].load() * 20.0;
    const double dropped = status.dropped_ms[s];
    const double unaccounted = in_ms - out_ms - dropped;
    // What no line can account for: per connection, the samples the resampler and the
    // cutter still held when it ended (up to a frame and the resampler's 10 ms), and the
    // queue and writer's last records when the run stopped.
    const double allowance = (status.reconnections / 2.0 + 1) * 40 + 200;
    const bool ok = std::fabs(unaccounted) <= allowance;
    accounted = accounted && ok;
    std::printf(
        "  %-6s in %.0f ms (%llu frames of 20 ms), out %llu records, dropped %.0f ms: "
        "%.0f ms unaccounted (%s)\n",
        name, in_ms, static_cast<unsigned long long>(in_ms / 20),
        static_cast<unsigned long long>(output.records[s].load()), dropped, unaccounted,
        ok ? "within what reconnections and the stop hold back" : "NOT accounted for");
  }
  return accounted;
}

}  // namespace
}  // namespace loopcap

int main(int argc, char** argv) {
  const uint64_t minutes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60;
  const bool plain = loopcap::Soak(false, minutes);
  const bool echo_cancelled = loopcap::Soak(true, minutes);
  return plain && echo_cancelled ? 0 : 1;
}
