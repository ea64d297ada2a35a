// Plays clicks on a PulseAudio sink and says when each one is played, in nanoseconds of
// CLOCK_MONOTONIC, from the server's own timing: the end-to-end tests compare it with the
// timestamps loopcap gives the records that carry the click.
//
//   click_player SINK COUNT
//
// Writes 10 ms blocks of silence; after every second, a block that starts with a 2 ms
// burst. Prints one line per click: its play time.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = kRate / 100;
constexpr size_t kBurst = kRate / 500;

uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: click_player SINK COUNT\n", stderr);
    return 2;
  }
  const int clicks = std::atoi(argv[2]);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(kBlock * 2 * 2);  // 20 ms ahead of the server
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "click_player", PA_STREAM_PLAYBACK, argv[1], "clicks",
                                    &spec, nullptr, &attr, &error);
  if (stream == nullptr) {
    std::fprintf(stderr, "click_player: %s\n", pa_strerror(error));
    return 1;
  }
  std::array<int16_t, kBlock> silence{};
  std::array<int16_t, kBlock> click{};
  for (size_t i = 0; i < kBurst; ++i) click[i] = (i / 12) % 2 == 0 ? 26000 : -26000;
  int played = 0;
  for (int block = 1; played < clicks; ++block) {
    const bool is_click = block % 100 == 0;
    const auto& data = is_click ? click : silence;
    if (pa_simple_write(stream, data.data(), sizeof data, &error) < 0) {
      std::fprintf(stderr, "click_player: %s\n", pa_strerror(error));
      return 1;
    }
    if (!is_click) continue;
    // The latency runs to the last sample written: the click began one block before it.
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    const uint64_t now = MonotonicNs();
    if (latency == static_cast<pa_usec_t>(-1)) {
      std::fprintf(stderr, "click_player: %s\n", pa_strerror(error));
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(now + latency * 1000 - 10'000'000));
    std::fflush(stdout);
    ++played;
  }
  pa_simple_drain(stream, &error);
  pa_simple_free(stream);
  return 0;
}
