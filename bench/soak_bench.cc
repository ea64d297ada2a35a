// An hour of capture in simulated time: both sessions (plain with both streams, and echo-
// cancelled) run their real threads, resampler, cutter, queue, coordinator and writer
// against synthetic endpoints paced by a simulated clock, with a device change every 5
// minutes and a reader that stalls for 40 s twice. Reports the resident memory at every
// simulated minute, frames per stream in (what the sources delivered, in frames) and out
// (records written), and the drops the status lines reported; checks that memory stays
// flat after the first minute and that every frame is written or reported dropped.
//
// The stamps are judged against the truth the simulation knows. The two devices' clocks run
// 100 ppm fast and 60 ppm slow against the monotonic one, and the times they report for
// their packets jitter: by up to 0.3 ms either way, and every 17 s three packets come 12, 8
// and 4 ms late (a stalled thread's backlog). Both sources carry a 25 Hz tone at the times
// their samples were captured (the microphone also a 250 Hz one, which the echo canceller
// leaves: its far end has none); the tones' phases at the records' stamps give each stamp's
// error. Reported per stream: the steps, each with how far the error moved across it (a
// step the error does not follow is a gap where no audio was lost); how far the stamps
// stray from lines fitted over the continuous runs; the error itself; and how far the two
// streams' errors differ second by second. The exit status says whether every frame was
// accounted for, no step was taken where no audio was lost, the stamps kept within 0.5 ms
// of their lines at the 99th percentile, and the two streams agreed within 1 ms.
//
//   soak_bench [SIMULATED_MINUTES=60]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "diag/status_output.h"
#include "output/audio_frame.h"
#include "platform/linux/soxr_resampler.h"
#include "ports/audio_processing_port.h"
#include "ports/running.h"
#include "session/capture_session.h"
#include "session/echo_cancelled_session.h"
#include "synthetic_endpoint.h"

namespace loopcap {
namespace {

constexpr uint64_t kTickNs = 10'000'000;  // the conductor's step
constexpr uint32_t kPacketFrames = 480;   // 10 ms at 48 kHz
// The sources' device clocks against the monotonic one: loopback, microphone.
constexpr std::array<double, 2> kDevicePpm = {100.0, -60.0};
// The reported times' jitter, and the late bursts.
constexpr int64_t kJitterNs = 300'000;
constexpr uint64_t kBurstEveryPackets = 1700;
constexpr std::array<int64_t, 3> kBurstLateNs = {12'000'000, 8'000'000, 4'000'000};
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

  // What the source hears at monotonic time ns: a 25 Hz tone, and a 440 Hz one whose
  // loudness changes every 370 ms so the echo canceller has a delay to find; the
  // microphone hears that at half level and a 250 Hz tone of its own. Every tone has whole
  // periods in a second, so the second's fraction is enough.
  static float Signal(size_t source, double ns) {
    const double t = std::fmod(ns, 1e9) / 1e9;
    const double level = static_cast<uint64_t>(ns / 370e6) % 2 == 0 ? 0.4 : 0.05;
    const double far = 0.3 * std::sin(2 * std::numbers::pi * 25 * t) +
                       level * std::sin(2 * std::numbers::pi * 440 * t);
    if (source == 0) return static_cast<float>(far);
    return static_cast<float>(0.5 * far + 0.2 * std::sin(2 * std::numbers::pi * 250 * t));
  }
  // The source is known from the data flow the activation asks for: loopback is the render
  // endpoint.
  uint32_t GetDefaultAudioEndpoint(DataFlow flow) override {
    index_ = flow == DataFlow::kRender ? 0 : 1;
    ns_per_frame_ = 1e9 / (48000.0 * (1 + kDevicePpm[index_] * 1e-6));
    random_ = 12345 + static_cast<uint32_t>(index_);
    std::lock_guard<std::mutex> lock(time_.mutex);
    start_ns_ = static_cast<double>(time_.now_ns);
    // A packet is there once its last sample was captured.
    time_.next_packet_ns[index_] = FrameNs(kPacketFrames);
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
    const double first_ns = start_ns_ + static_cast<double>(position_) * ns_per_frame_;
    for (uint32_t f = 0; f < kPacketFrames; ++f) {
      data_[2 * f] = data_[2 * f + 1] = Signal(index_, first_ns + f * ns_per_frame_);
    }
    *packet = CapturedPacket{reinterpret_cast<const uint8_t*>(data_.data()), kPacketFrames, 0,
                             position_, static_cast<uint64_t>(first_ns + ReportingError()) / 100};
    return 0;
  }
  uint32_t ReleaseBuffer(uint32_t frames) override {
    position_ += frames;
    ++packets_;
    delivered_[index_].fetch_add(frames);
    std::lock_guard<std::mutex> lock(time_.mutex);
    time_.next_packet_ns[index_] = FrameNs(position_ + kPacketFrames);
    time_.changed.notify_all();
    return 0;
  }

 private:
  uint64_t FrameNs(uint64_t frame) const {
    return static_cast<uint64_t>(start_ns_ + static_cast<double>(frame) * ns_per_frame_);
  }
  // How far off the time the device reports for this packet is.
  double ReportingError() {
    const uint64_t in_burst = packets_ % kBurstEveryPackets;
    if (packets_ >= kBurstEveryPackets && in_burst < kBurstLateNs.size()) {
      return static_cast<double>(kBurstLateNs[in_burst]);
    }
    random_ = random_ * 1664525u + 1013904223u;
    return (static_cast<double>(random_ >> 8) / (1 << 24) * 2 - 1) * kJitterNs;
  }

  SimulatedTime& time_;
  size_t index_ = 0;
  bool registered_ = false;
  std::array<std::atomic<uint64_t>, 2>& delivered_;
  uint64_t next_change_ns_ = 0;
  uint64_t position_ = 0;
  uint64_t packets_ = 0;
  double start_ns_ = 0;
  double ns_per_frame_ = 0;
  uint32_t random_ = 0;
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

// A record's stamp and its samples' correlation with the tones at the stamp's times.
struct RecordPhase {
  uint64_t stamp_ns = 0;
  std::array<double, 4> iq{};  // 25 Hz cosine and sine, 250 Hz cosine and sine
};

RecordPhase Correlate(const uint8_t* record) {
  RecordPhase phase;
  for (int b = 7; b >= 0; --b) phase.stamp_ns = phase.stamp_ns << 8 | record[20 + b];
  const double second = static_cast<double>(phase.stamp_ns % 1'000'000'000) / 1e9;
  for (size_t tone = 0; tone < 2; ++tone) {
    const double hz = tone == 0 ? 25 : 250;
    // The angle at each sample by rotation, one sample (62.5 us) a step.
    const std::complex<double> step = std::polar(1.0, 2 * std::numbers::pi * hz / 16000);
    std::complex<double> at = std::polar(1.0, 2 * std::numbers::pi * hz * second);
    for (size_t k = 0; k < kFrameSamples; ++k) {
      const auto sample = static_cast<int16_t>(record[32 + 2 * k] | record[33 + 2 * k] << 8);
      phase.iq[2 * tone] += sample * at.real();
      phase.iq[2 * tone + 1] += sample * at.imag();
      at *= step;
    }
  }
  return phase;
}

// Counts records per stream and takes their phases; blocks while the simulated time is in a
// stall window.
class StallingOutput final : public OutputPort {
 public:
  // Room for `capacity` records per stream, taken (and touched) now, so the memory figures
  // show the session's, not this bookkeeping's.
  StallingOutput(SimulatedTime& time, std::vector<std::pair<uint64_t, uint64_t>> stalls,
                 size_t capacity)
      : time_(time), stalls_(std::move(stalls)) {
    for (auto& stream : phases) stream.resize(capacity);
  }
  uint32_t WriteFile(OutputHandle, const uint8_t* data, uint32_t size, uint32_t* written) override {
    {
      std::unique_lock<std::mutex> lock(time_.mutex);
      time_.changed.wait(lock, [&] { return time_.stopping || !Stalled(time_.now_ns); });
    }
    for (uint32_t at = 0; at + kRecordBytes <= size; at += kRecordBytes) {
      const size_t stream = data[at + 5] == 1 ? 0 : 1;
      if (const uint64_t index = records[stream].load(); index < phases[stream].size()) {
        phases[stream][index] = Correlate(data + at);
      }
      ++records[stream];
    }
    *written = size;
    return 0;
  }
  std::array<std::atomic<uint64_t>, 2> records{};
  // The records' phases, in order, as far as `records` says; the writer's thread's until the
  // end.
  std::array<std::vector<RecordPhase>, 2> phases;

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

constexpr size_t kWindowRecords = 50;  // a second: whole periods of every tone
constexpr int64_t kFrameNs = 20'000'000;
constexpr int64_t kJoinNs = 1'000'000;  // aud0's tolerance for a continuous stream

double Wrapped(double value, double period) { return value - period * std::round(value / period); }

// The stamps' error (stamp less when the samples were captured, ms) that a stretch's
// correlation with a tone shows, modulo the tone's period; nothing where the tone is too
// weak to tell (the echo canceller's high-pass filter takes the 25 Hz one).
std::optional<double> ErrorMs(const std::array<double, 4>& iq, size_t tone, size_t records) {
  const double i = iq[2 * tone], q = iq[2 * tone + 1];
  const double amplitude = 2 * std::hypot(i, q) / static_cast<double>(records * kFrameSamples);
  if (amplitude < 0.01 * 32768) return std::nullopt;
  const double hz = tone == 0 ? 25 : 250;
  return Wrapped(std::atan2(-i, q) / (2 * std::numbers::pi * hz) * 1000, 1000 / hz);
}

// The error over records [from, to) by one tone: the 25 Hz one (unambiguous within 20 ms)
// or the 250 Hz one (within 2 ms).
std::optional<double> StretchErrorMs(const std::vector<RecordPhase>& records, size_t from,
                                     size_t to, size_t tone) {
  std::array<double, 4> iq{};
  for (size_t r = from; r < to; ++r) {
    for (size_t k = 0; k < 4; ++k) iq[k] += records[r].iq[k];
  }
  return ErrorMs(iq, tone, to - from);
}

std::pair<double, double> P99AndLargest(std::vector<double> values) {
  if (values.empty()) return {0, 0};
  for (double& v : values) v = std::fabs(v);
  std::sort(values.begin(), values.end());
  return {values[values.size() * 99 / 100], values.back()};
}

// [start, end) index pairs of the runs whose stamps follow one another by the frame period,
// within aud0's tolerance.
std::vector<std::pair<size_t, size_t>> ContinuousRuns(const std::vector<RecordPhase>& records) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 1, start = 0; i <= records.size(); ++i) {
    if (i == records.size() ||
        std::llabs(static_cast<int64_t>(records[i].stamp_ns - records[i - 1].stamp_ns) - kFrameNs) >
            kJoinNs) {
      runs.emplace_back(start, i);
      start = i;
    }
  }
  return runs;
}

// How far each stamp of records [start, end) lies from the least-squares line over them (ms).
void AppendOffLine(const std::vector<RecordPhase>& records, size_t start, size_t end,
                   std::vector<double>& off_line) {
  if (end - start < 3) return;
  std::vector<double> ms;
  for (size_t i = start; i < end; ++i) {
    ms.push_back(static_cast<double>(records[i].stamp_ns - records[start].stamp_ns) / 1e6);
  }
  const double n = static_cast<double>(ms.size()), mean_x = (n - 1) / 2;
  double mean_y = 0, spread = 0, covariance = 0;
  for (const double y : ms) mean_y += y / n;
  for (size_t x = 0; x < ms.size(); ++x) {
    spread += (static_cast<double>(x) - mean_x) * (static_cast<double>(x) - mean_x);
    covariance += (static_cast<double>(x) - mean_x) * (ms[x] - mean_y);
  }
  for (size_t x = 0; x < ms.size(); ++x) {
    off_line.push_back(ms[x] - mean_y - covariance / spread * (static_cast<double>(x) - mean_x));
  }
}

// Judges each stream's stamps against the captured times; returns whether no step was taken
// where no audio was lost, the stamps kept to their lines and the streams agreed. The
// echo-cancelled microphone is timed by its own 250 Hz tone: its 25 Hz one is echo, which
// the canceller takes out (what is left of it is no timing reference), so a step there by
// whole periods of 4 ms would go unseen.
bool JudgeStamps(const std::array<std::vector<RecordPhase>, 2>& phases, bool echo_cancelled) {
  bool ok = true;
  std::array<std::map<uint64_t, double>, 2> by_second;  // each second's error per stream
  for (size_t s = 0; s < 2; ++s) {
    const std::vector<RecordPhase>& records = phases[s];
    const size_t tone = s == 1 && echo_cancelled ? 1 : 0;
    const std::vector<std::pair<size_t, size_t>> runs = ContinuousRuns(records);
    std::vector<double> off_line, errors;
    for (const auto& [start, end] : runs) {
      AppendOffLine(records, start, end, off_line);
      for (size_t w = start; w + kWindowRecords <= end; w += kWindowRecords) {
        if (const auto error = StretchErrorMs(records, w, w + kWindowRecords, tone)) {
          errors.push_back(*error);
          by_second[s][records[w].stamp_ns / 1'000'000'000] = *error;
        }
      }
    }
    // A step is audio lost when the error stays where it was across it (the stamps moved
    // with the samples); a step the error follows is time without audio.
    const size_t steps = runs.empty() ? 0 : runs.size() - 1;
    int false_steps = 0, unjudged = 0;
    for (size_t r = 0; r < steps; ++r) {
      const size_t end = runs[r].second, start = runs[r + 1].first;
      if (end < kWindowRecords || start + kWindowRecords > records.size()) {
        ++unjudged;
        continue;
      }
      const auto before = StretchErrorMs(records, end - kWindowRecords, end, tone);
      const auto after = StretchErrorMs(records, start, start + kWindowRecords, tone);
      if (!before || !after) {
        ++unjudged;
        continue;
      }
      const double moved = Wrapped(*after - *before, tone == 0 ? 40 : 4);
      if (std::fabs(moved) >= 1) {
        ++false_steps;
        std::printf(
            "    step of %+.1f ms after record %zu where no audio was lost (error moved "
            "%+.2f ms)\n",
            static_cast<double>(
                static_cast<int64_t>(records[start].stamp_ns - records[end - 1].stamp_ns) -
                kFrameNs) /
                1e6,
            end, moved);
      }
    }
    const auto [line_p99, line_top] = P99AndLargest(off_line);
    const auto [error_p99, error_top] = P99AndLargest(errors);
    std::printf(
        "  %-6s stamps: %zu records, %zu steps (%d where no audio was lost, %d not "
        "judged); off lines fitted over continuous runs p99 %.3f ms (largest %.3f); "
        "error against the capture times p99 %.3f ms (largest %.3f)\n",
        s == 0 ? "system" : "mic", records.size(), steps, false_steps, unjudged, line_p99, line_top,
        error_p99, error_top);
    ok = ok && false_steps == 0 && line_p99 <= 0.5;
  }
  std::vector<double> apart;
  for (const auto& [second, error] : by_second[0]) {
    if (const auto it = by_second[1].find(second); it != by_second[1].end()) {
      apart.push_back(error - it->second);
    }
  }
  const auto [apart_p99, apart_top] = P99AndLargest(apart);
  std::printf(
      "  the streams' errors second by second differ by p99 %.3f ms (largest %.3f) over "
      "%zu seconds\n",
      apart_p99, apart_top, apart.size());
  return ok && apart_top <= 1;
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
  StallingOutput output(time,
                        {{start + 12 * kMinuteNs, start + 12 * kMinuteNs + 40'000'000'000},
                         {start + 41 * kMinuteNs, start + 41 * kMinuteNs + 40'000'000'000}},
                        minutes * 3100 + 1000);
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
  for (size_t s = 0; s < 2; ++s) {
    output.phases[s].resize(std::min<size_t>(output.phases[s].size(), output.records[s].load()));
  }
  return JudgeStamps(output.phases, echo_cancelled) && accounted;
}

}  // namespace
}  // namespace loopcap

int main(int argc, char** argv) {
  const uint64_t minutes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60;
  const bool plain = loopcap::Soak(false, minutes);
  const bool echo_cancelled = loopcap::Soak(true, minutes);
  return plain && echo_cancelled ? 0 : 1;
}
