// loopcap's steady-path costs: records written to /dev/null, the cutter per frame, and the
// whole conversion path (resampler stage + cutter + PushFrame) beside the bare libsoxr
// call on the same input, with the real-time factor and allocations per frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "capture/frame_cutter.h"
#include "capture/push_frame.h"
#include "capture/resampler_stage.h"
#include "output/frame_writer.h"
#include "platform/linux/posix_output.h"

// Counts every allocation of the process, so a benchmark can show its steady path makes none.
// GCC takes the replaced operators for a malloc/delete mismatch at inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_allocations{0};
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace loopcap {
namespace {

constexpr size_t kPacketFrames = 480;  // 10 ms at 48 kHz

std::vector<float> StereoPacket(size_t index) {
  std::vector<float> packet(kPacketFrames * 2);
  for (size_t f = 0; f < kPacketFrames; ++f) {
    const double t = static_cast<double>(index * kPacketFrames + f) / 48000.0;
    packet[2 * f] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
    packet[2 * f + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return packet;
}

void BM_WriteRecordsToDevNull(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY);
  linux_audio::PosixOutputPort port;
  linux_audio::MonotonicCounter clock;
  OutputSink sink{static_cast<OutputHandle>(fd), true, 0, &port, &clock, nullptr};
  AudioFrame frame;
  frame.timestamp_ns = 1;
  std::optional<DiagnosticError> error;
  for (auto _ : state) {
    if (!WriteAudioFrame(sink, frame, error)) state.SkipWithError("write failed");
  }
  // Every record handed to the writer thread is written before the clock stops.
  if (!DrainOutput(sink, error)) state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations());
  sink.writer.reset();
  close(fd);
}
BENCHMARK(BM_WriteRecordsToDevNull);

void BM_CutterPerFrame(benchmark::State& state) {
  FrameCutter cutter;
  cutter.Reset(kFrameSamples);
  std::vector<int16_t> chunk(176, 7);  // an uneven chunk size, as the resampler gives
  uint64_t frames = 0;
  uint64_t ts = 0;
  const auto sink = [&frames](const int16_t* samples, size_t, uint64_t) {
    benchmark::DoNotOptimize(samples);
    ++frames;
  };
  for (auto _ : state) {
    cutter.Add(chunk.data(), chunk.size(), ts += 11'000'000, 20'000'000, sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));  // items = frames
}
BENCHMARK(BM_CutterPerFrame);

// Packets of 10 ms stereo float at 48 kHz to 16 kHz frames in the session's queue.
void BM_ConversionPath(benchmark::State& state) {
  MixFormat format;  // 48 kHz stereo float
  ResamplerStage stage(CreatePlatformResamplerTransform());
  DiagnosticCode code = DiagnosticCode::kNone;
  if (!stage.Initialize(&format, kOutputSampleRate, kOutputSampleRate, &code))
    state.SkipWithError("init");
  FrameCutter cutter;
  cutter.Reset(kFrameSamples);
  FrameQueue<AudioFrame> queue;
  std::vector<std::vector<float>> packets;
  for (size_t i = 0; i < 100; ++i) packets.push_back(StereoPacket(i));
  uint64_t ts = 0;
  FrameTiming timing;
  const ResampledChunkConsumer consumer = [&](const int16_t* samples, size_t count) {
    cutter.Add(samples, count, ts, 20'000'000,
               [&](const int16_t* frame, size_t n, uint64_t frame_ts) {
                 PushFrame(CaptureSource::kSystem, queue, frame, n, frame_ts, timing);
               });
  };
  const auto run_packet = [&](size_t i) {
    const auto& packet = packets[i % packets.size()];
    ts += 10'000'000;
    stage.Process(reinterpret_cast<const uint8_t*>(packet.data()),
                  static_cast<uint32_t>(packet.size() * sizeof(float)), consumer);
    while (queue.size() != 0) benchmark::DoNotOptimize(queue.Pop());
  };
  for (size_t i = 0; i < 200; ++i) run_packet(i);  // warm up: buffers reach their size
  const uint64_t allocations_before = g_allocations.load();
  size_t i = 0;
  for (auto _ : state) run_packet(i++);
  const double frames = static_cast<double>(state.iterations()) / 2;
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - allocations_before) / frames;
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConversionPath);

// The same packets through libsoxr alone (two channels, no down-mix, no conversion).
void BM_BareSoxr(benchmark::State& state) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(48000, 16000, 2, &error, &io, &quality, nullptr);
  std::vector<std::vector<float>> packets;
  for (size_t i = 0; i < 100; ++i) packets.push_back(StereoPacket(i));
  std::vector<float> out(2 * 512);
  size_t i = 0;
  for (auto _ : state) {
    const auto& packet = packets[i++ % packets.size()];
    size_t used = 0, produced = 0;
    soxr_process(soxr, packet.data(), kPacketFrames, &used, out.data(), 512, &produced);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                    benchmark::Counter::kIsRate);
  soxr_delete(soxr);
}
BENCHMARK(BM_BareSoxr);

// libsoxr on the mono down-mix, the fairer floor for a path that resamples one channel.
void BM_BareSoxrMono(benchmark::State& state) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(48000, 16000, 1, &error, &io, &quality, nullptr);
  std::vector<float> mono(kPacketFrames);
  const auto packet = StereoPacket(0);
  for (size_t f = 0; f < kPacketFrames; ++f) mono[f] = (packet[2 * f] + packet[2 * f + 1]) / 2;
  std::vector<float> out(512);
  for (auto _ : state) {
    size_t used = 0, produced = 0;
    soxr_process(soxr, mono.data(), kPacketFrames, &used, out.data(), 512, &produced);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                    benchmark::Counter::kIsRate);
  soxr_delete(soxr);
}
BENCHMARK(BM_BareSoxrMono);

}  // namespace
}  // namespace loopcap

BENCHMARK_MAIN();
