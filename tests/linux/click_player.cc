// Plays clicks on a PulseAudio sink and says when each one is played, in nanoseconds of
// CLOCK_MONOTONIC, from the server's own timing: the end-to-end tests compare it with the
// timestamps loopcap gives the records that carry the click.
//
//   click_player SINK COUNT [EVERY_MS]
//
// Writes 10 ms blocks of silence; every EVERY_MS (1000 by default, a multiple of 10), a block
// that starts with a 2 ms burst. Prints one line per click: its play time, followed by
// " underflow" where the player's own stream ran dry around it.
//
// The play time comes from a fresh timing snapshot of the server taken right after the click
// is written, never from the library's interpolated latency (pa_simple_get_latency): measured
// against the sink's own samples, where the clicks lay exactly a second apart, that latency
// wandered by 1 to 3 ms from one click to the next on a quiet machine and by up to 20 ms on a
// busy one, and the tests took its wander for loopcap's.
//
// Those snapshots hold only while the player's stream plays on. Where it runs dry (the
// player was not scheduled in time: on a busy machine most runs, on a quiet one none), the
// clicks lie anywhere up to 36 ms off the times taken (measured against the clicks' place in
// the sink's monitor, every one off by more than 1 ms with an underflow from 70 ms before
// its play time to 30 ms after), so a click with an underflow from 50 ms before it was
// written (20 ms before it plays) until 30 ms after its play time is marked: its time says
// nothing of loopcap's.
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = kRate / 100;
constexpr size_t kBurst = kRate / 500;
constexpr int64_t kFrameBytes = 2;

int64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + static_cast<int64_t>(now.tv_nsec);
}

class Player {
 public:
  Player() : loop_(pa_mainloop_new()) {}
  ~Player() {
    if (stream_ != nullptr) pa_stream_unref(stream_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool Connect(const char* sink) {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "click_player");
    if (context_ == nullptr) return Fail("pa_context_new", PA_ERR_INTERNAL);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ||
        !RunUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
      return Fail("connect", pa_context_errno(context_));
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    stream_ = pa_stream_new(context_, "clicks", &spec, nullptr);
    if (stream_ == nullptr) return Fail("pa_stream_new", pa_context_errno(context_));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(kBlock * 2 * kFrameBytes);  // 20 ms ahead of the server
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0 ||
        !RunUntil([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; })) {
      return Fail("playback", pa_context_errno(context_));
    }
    pa_stream_set_underflow_callback(stream_, Underflow, this);
    return true;
  }

  // Whether the stream ran dry between these times (monotonic).
  bool UnderflowBetween(int64_t from_ns, int64_t to_ns) const {
    return std::any_of(underflows_.begin(), underflows_.end(),
                       [&](int64_t at) { return from_ns <= at && at <= to_ns; });
  }

  // As much as the server asks for at a time, until the whole block is written.
  bool Write(const std::array<int16_t, kBlock>& block) {
    const auto* data = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = sizeof block;
    while (left > 0) {
      if (!RunUntil([this] { return pa_stream_writable_size(stream_) > 0; })) {
        return Fail("write", pa_context_errno(context_));
      }
      const size_t bytes = std::min(left, pa_stream_writable_size(stream_));
      if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return Fail("write", pa_context_errno(context_));
      }
      data += bytes;
      left -= bytes;
    }
    written_ += static_cast<int64_t>(sizeof block);
    return true;
  }

  int64_t written() const { return written_; }

  // When the byte at `index` of the stream is played: the server's read index and its
  // sink's latency hold at the snapshot's time (the server's wall clock), and every byte
  // after the read index plays that much later. A snapshot can only be late (the server
  // stamps its answer after it has read the indices: on a busy machine one in a few dozen
  // came back 2-4 ms late, never early), so the earliest of five.
  bool PlayTimeNs(int64_t index, int64_t& monotonic_ns) {
    for (int i = 0; i < 5; ++i) {
      int64_t estimate = 0;
      if (!SnapshotPlayTimeNs(index, estimate)) return false;
      monotonic_ns = i == 0 ? estimate : std::min(monotonic_ns, estimate);
    }
    return true;
  }

  bool Drain() {
    bool done = false;
    if (!Await(pa_stream_drain(stream_, Done, &done), done)) {
      return Fail("drain", pa_context_errno(context_));
    }
    return true;
  }

 private:
  static void Done(pa_stream*, int, void* done) { *static_cast<bool*>(done) = true; }
  static void Underflow(pa_stream*, void* player) {
    static_cast<Player*>(player)->underflows_.push_back(ClockNs(CLOCK_MONOTONIC));
  }

  bool SnapshotPlayTimeNs(int64_t index, int64_t& monotonic_ns) {
    bool done = false;
    if (!Await(pa_stream_update_timing_info(stream_, Done, &done), done)) {
      return Fail("timing", pa_context_errno(context_));
    }
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (info == nullptr || info->read_index_corrupt != 0) return Fail("timing", PA_ERR_NODATA);
    const int64_t snapshot_wall = static_cast<int64_t>(info->timestamp.tv_sec) * 1'000'000'000 +
                                  static_cast<int64_t>(info->timestamp.tv_usec) * 1'000;
    const int64_t played_wall = snapshot_wall + static_cast<int64_t>(info->sink_usec) * 1'000 +
                                (index - info->read_index) / kFrameBytes * 1'000'000'000 / kRate;
    monotonic_ns = ClockNs(CLOCK_MONOTONIC) - (ClockNs(CLOCK_REALTIME) - played_wall);
    return true;
  }

  bool Await(pa_operation* op, const bool& done) {
    if (op == nullptr) return false;
    const bool ok = RunUntil([&done] { return done; });
    pa_operation_unref(op);
    return ok;
  }

  bool RunUntil(const std::function<bool()>& ready) {
    while (!ready()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
          (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) ||
          pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        return false;
      }
    }
    return true;
  }

  static bool Fail(const char* what, int error) {
    std::fprintf(stderr, "click_player: %s: %s\n", what, pa_strerror(error));
    return false;
  }

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  int64_t written_ = 0;
  std::vector<int64_t> underflows_;  // when each was reported
};

}  // namespace

int main(int argc, char** argv) {
  const int every_blocks = argc == 4 ? std::atoi(argv[3]) / 10 : 100;
  if ((argc != 3 && argc != 4) || every_blocks <= 0) {
    std::fputs("usage: click_player SINK COUNT [EVERY_MS]\n", stderr);
    return 2;
  }
  const int clicks = std::atoi(argv[2]);
  Player player;
  if (!player.Connect(argv[1])) return 1;
  std::array<int16_t, kBlock> silence{};
  std::array<int16_t, kBlock> click{};
  for (size_t i = 0; i < kBurst; ++i) click[i] = (i / 12) % 2 == 0 ? 26000 : -26000;
  constexpr int64_t kUnderflowBeforeNs = 50'000'000;
  constexpr int64_t kUnderflowAfterNs = 30'000'000;
  struct Timed {
    int64_t written_ns;
    int64_t played_ns;
  };
  std::deque<Timed> unsaid;  // clicks timed, waiting to be played before they are told
  int timed = 0;
  int told = 0;
  for (int block = 1; told < clicks; ++block) {
    const bool is_click = timed < clicks && block % every_blocks == 0;
    const int64_t index = player.written();
    const int64_t written_ns = ClockNs(CLOCK_MONOTONIC);
    if (!player.Write(is_click ? click : silence)) return 1;
    if (is_click) {
      int64_t when = 0;
      if (!player.PlayTimeNs(index, when)) return 1;
      unsaid.push_back({written_ns, when});
      ++timed;
    }
    const int64_t now = ClockNs(CLOCK_MONOTONIC);
    while (!unsaid.empty() && unsaid.front().played_ns + kUnderflowAfterNs < now) {
      const Timed& c = unsaid.front();
      const bool underflow = player.UnderflowBetween(c.written_ns - kUnderflowBeforeNs,
                                                     c.played_ns + kUnderflowAfterNs);
      std::printf("%lld%s\n", static_cast<long long>(c.played_ns), underflow ? " underflow" : "");
      std::fflush(stdout);
      unsaid.pop_front();
      ++told;
    }
  }
  return player.Drain() ? 0 : 1;
}
