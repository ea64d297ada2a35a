// Costs per mouse event: the hook procedure's own work (classify, throttle, enqueue; the
// next hook is a stub), and encoding plus writing one mouse line, beside nlohmann::json's
// dump of the same object. Memory: a million events offered to a stalled consumer.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/mouse_hook.h"
#include "core/protocol.h"
#include "doubles.h"

namespace pointer_relay {
namespace {

class BenchHookPlatform final : public testing::FakeHookPlatform {
 public:
  intptr_t CallNextHookEx(int, uintptr_t, intptr_t) override { return 0; }
  uint64_t GetSystemTimePreciseAsFileTime() override { return filetime += 10000; }
};

class NullProcess final : public ProcessPlatform {
 public:
  uint32_t WriteFile(StdStream, const char* data, uint32_t size, uint32_t* written) override {
    benchmark::DoNotOptimize(data);
    *written = size;
    return 0;
  }
  uint32_t GetCurrentProcessId() override { return 1; }
  uint32_t SetConsoleCtrlHandler(ConsoleControlHandler*) override { return 0; }
  [[noreturn]] void ExitProcess(uint32_t) override { std::abort(); }
};

struct HookFixture {
  explicit HookFixture(uint64_t capacity) {
    auto queue = EventQueue::Create(capacity);
    consumer.emplace(std::move(queue->second));
    g_event_sink.Clear();
    g_event_sink.Fill(EventCallback(std::move(queue->first), dropped));
    g_hook_platform = &platform;
    g_move_interval_ms = 0;
    g_held_buttons = 0;
  }
  ~HookFixture() { g_event_sink.Clear(); }

  BenchHookPlatform platform;
  std::shared_ptr<DroppedEventCounter> dropped = std::make_shared<DroppedEventCounter>(0);
  std::optional<EventQueue::Consumer> consumer;
};

// The usual case: the main loop drains the queue on its own thread.
void BM_HookProcDrainedQueue(benchmark::State& state) {
  HookFixture fixture(2048);
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    MouseEvent event;
    while (!stop.load(std::memory_order_relaxed)) fixture.consumer->TakeFor(50, &event);
  });
  LowLevelMouseRecord record{100, 200, 0, 0, 0, 0};
  const auto lparam = reinterpret_cast<intptr_t>(&record);
  uintptr_t message = kWmMouseMove;
  for (auto _ : state) {
    ++record.x;
    benchmark::DoNotOptimize(MouseHookProc(kHcAction, message, lparam));
    message = message == kWmMouseMove ? kWmLButtonDown : kWmMouseMove;
  }
  stop = true;
  consumer.join();
  state.counters["dropped"] = static_cast<double>(fixture.dropped->load());
}
BENCHMARK(BM_HookProcDrainedQueue)->Repetitions(9)->ReportAggregatesOnly(true);

// The host stopped reading: every event finds the queue full and is counted.
void BM_HookProcStalledConsumer(benchmark::State& state) {
  HookFixture fixture(1);
  LowLevelMouseRecord record{100, 200, 0, 0, 0, 0};
  const auto lparam = reinterpret_cast<intptr_t>(&record);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MouseHookProc(kHcAction, kWmLButtonDown, lparam));
  }
}
BENCHMARK(BM_HookProcStalledConsumer)->Repetitions(9)->ReportAggregatesOnly(true);

const MouseEvent kEvent{-1920, 1035, 0, -120, 1767225600123, 0, MouseEventKind::kWheel};

void BM_EncodeMouseLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string line;
    line.reserve(128);
    EncodeLine(MouseLine{kEvent}, line, nullptr);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeMouseLine)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_WriteMouseLine(benchmark::State& state) {
  NullProcess process;
  for (auto _ : state) WriteLine(MouseLine{kEvent}, process);
}
BENCHMARK(BM_WriteMouseLine)->Repetitions(9)->ReportAggregatesOnly(true);

nlohmann::ordered_json NlohmannMouse() {
  nlohmann::ordered_json json;
  json["type"] = "mouse";
  json["event"] = "wheel";
  json["x"] = kEvent.x;
  json["y"] = kEvent.y;
  json["button"] = kEvent.button;
  json["delta_x"] = kEvent.delta_x;
  json["delta_y"] = kEvent.delta_y;
  json["ts_ms"] = kEvent.ts_ms;
  return json;
}

// The same object through a general JSON library, as the reference point.
void BM_NlohmannDumpMouseLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = NlohmannMouse().dump();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_NlohmannDumpMouseLine)->Repetitions(9)->ReportAggregatesOnly(true);

// Only the dump, of an object built once: the library's serialiser alone.
void BM_NlohmannDumpOnly(benchmark::State& state) {
  const nlohmann::ordered_json json = NlohmannMouse();
  for (auto _ : state) {
    std::string line = json.dump();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_NlohmannDumpOnly)->Repetitions(9)->ReportAggregatesOnly(true);

long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A million events into a full queue must not grow memory: the ring is reserved up front.
void BM_MillionEventsStalledConsumerMemory(benchmark::State& state) {
  for (auto _ : state) {
    HookFixture fixture(2048);
    LowLevelMouseRecord record{1, 2, 0, 0, 0, 0};
    const auto lparam = reinterpret_cast<intptr_t>(&record);
    MouseHookProc(kHcAction, kWmMouseMove, lparam);  // touch the path once before measuring
    const long before = MaxRssKb();
    for (int i = 0; i < 1000000; ++i) {
      benchmark::DoNotOptimize(MouseHookProc(kHcAction, kWmLButtonDown, lparam));
    }
    state.counters["rss_growth_kb"] = static_cast<double>(MaxRssKb() - before);
    state.counters["dropped"] = static_cast<double>(fixture.dropped->load());
  }
}
BENCHMARK(BM_MillionEventsStalledConsumerMemory)->Iterations(1);

}  // namespace
}  // namespace pointer_relay

BENCHMARK_MAIN();
