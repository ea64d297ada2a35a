#include "platform/linux/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "diag/pulse_classify.h"
#include "ports/running.h"

namespace loopcap::linux_audio {
namespace {

constexpr bool Same(pa_error_code ours, PulseError theirs) {
  return static_cast<uint32_t>(ours) == static_cast<uint32_t>(theirs);
}
static_assert(Same(PA_ERR_ACCESS, kPaErrAccess) && Same(PA_ERR_NOENTITY, kPaErrNoEntity) &&
              Same(PA_ERR_CONNECTIONREFUSED, kPaErrConnectionRefused) &&
              Same(PA_ERR_CONNECTIONTERMINATED, kPaErrConnectionTerminated) &&
              Same(PA_ERR_KILLED, kPaErrKilled) && Same(PA_ERR_BADSTATE, kPaErrBadState) &&
              Same(PA_ERR_BUSY, kPaErrBusy) && Same(PA_ERR_INTERNAL, kPaErrInternal) &&
              Same(PA_ERR_UNKNOWN, kPaErrUnknown));

// Packets of about 10 ms wake the capture thread, as the audio engine's period does.
constexpr pa_usec_t kFragmentUsec = 10'000;
// How long a new stream may take to bring its first audio before it is started without it
// (a source resuming from suspension takes a few hundred milliseconds).
constexpr auto kFirstAudioWait = std::chrono::seconds(1);
// How often a wait for the server looks at the stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(50);
// How long one call waits for the server's answer before the attempt fails (PA_ERR_TIMEOUT)
// and the reconnection schedule tries again. A live server answers in milliseconds.
constexpr auto kServerAnswerTimeout = std::chrono::seconds(5);

// As the audio engine's period does on Windows.
constexpr uint64_t kWakeUsec = 10'000;
constexpr std::chrono::milliseconds kStaleRepeat{100};
// How often a fresh timing snapshot is asked for. Each one is off by up to a few
// milliseconds (the server sends in fragments), so the time filter needs many: with the
// library's own schedule (one a second and a half) the stamps strayed 1.5-4 ms from their
// line, with one every 30 ms 0.3-0.8 ms, at no CPU cost that could be measured.
constexpr uint64_t kTimingRequestNs = 30'000'000;
// A stream's first snapshots can all be late together: recording monitors on a private
// PulseAudio, in a third of the starts every snapshot of the first 100 ms put the audio on
// one line and every later one on a line 0.5-1.4 ms earlier, and the time filter, anchored
// on the first packets, took seconds to come down to it (the first stamps up to 1.4 ms
// late). So before the first packet is read, a snapshot is taken every 10 ms for 100 ms
// (the audio waits in the stream meanwhile, and comes out that much later once), and the
// first packets are placed on the earliest of them. (The first stream of a server that has
// just started was 11 ms late for longer; waiting 300 ms mended that too, but held each
// start's first 15 records back and handed them out in one burst.)
constexpr auto kFirstSnapshotsFor = std::chrono::milliseconds(100);
constexpr auto kFirstSnapshotSpacing = std::chrono::milliseconds(10);

uint64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}
uint64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }

PulseConnection* Self(void* userdata) { return static_cast<PulseConnection*>(userdata); }

void ContextStateCallback(pa_context*, void* userdata) { Self(userdata)->OnContextState(); }
void StreamStateCallback(pa_stream*, void* userdata) { Self(userdata)->OnStreamState(); }
void ReadCallback(pa_stream*, size_t, void* userdata) { Self(userdata)->OnReadable(); }
void SubscribeCallback(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                       void* userdata) {
  Self(userdata)->OnServerEvent(type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK,
                                type & PA_SUBSCRIPTION_EVENT_TYPE_MASK, index);
}
void DefaultsCallback(pa_context*, const pa_server_info* info, void* userdata) {
  if (info != nullptr)
    Self(userdata)->OnDefaultsChanged(info->default_sink_name, info->default_source_name);
}

// Answers of the queries the capture thread waits for; the waits look at them after every
// turn of the loop.
struct Answer {
  bool found = false;
  int success = 0;
  std::string name;        // the default sink, or a sink's monitor source
  std::string other_name;  // the default source
  uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

Answer* AnswerOf(void* userdata) { return static_cast<Answer*>(userdata); }

std::string TextOf(const char* text) { return text != nullptr ? text : ""; }

void ServerInfoCallback(pa_context*, const pa_server_info* info, void* userdata) {
  Answer* answer = AnswerOf(userdata);
  if (info != nullptr) {
    answer->found = true;
    answer->name = TextOf(info->default_sink_name);
    answer->other_name = TextOf(info->default_source_name);
  }
}

void SinkInfoCallback(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  Answer* answer = AnswerOf(userdata);
  if (eol == 0 && info != nullptr) {
    answer->found = true;
    answer->index = info->index;
    answer->name = TextOf(info->monitor_source_name);
  }
}

void SourceInfoCallback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  Answer* answer = AnswerOf(userdata);
  if (eol == 0 && info != nullptr) {
    answer->found = true;
    answer->index = info->index;
    answer->spec = info->sample_spec;
    answer->map = info->channel_map;
  }
}

void SuccessCallback(pa_context*, int success, void* userdata) {
  AnswerOf(userdata)->success = success;
}

void StreamSuccessCallback(pa_stream*, int success, void* userdata) {
  AnswerOf(userdata)->success = success;
}

}  // namespace

// A connection given up part way is released in the same steps as an orderly end.
PulseConnection::~PulseConnection() {
  Stop();
  ReleaseAudioClient();
  UnregisterEndpointNotificationCallback();
  ReleaseEnumerator();
}

uint32_t PulseConnection::LastError() const {
  if (loop_failed_) return kPaErrInternal;
  if (gave_up_waiting_) return kPaErrTimeout;
  if (context_ == nullptr) return kPaErrInternal;
  const int error = pa_context_errno(context_);
  return error > 0 ? static_cast<uint32_t>(error) : kPaErrUnknown;
}

// A server that accepts the connection and then never answers (frozen, or stopped by a
// debugger) would hold every wait for libpulse's own timeouts (30 s), and a stop with it. So
// a wait also wakes every 50 ms to look at the stop flag, and gives up once it is cleared.
// It also gives up at its deadline: a PipeWire that was just restarted can leave a new
// stream unanswered until libpulse's timeout, where the next attempt a few seconds later
// succeeds (seen in the end-to-end runs: 31 s lost in one reconnection).
bool PulseConnection::WaitForServer(std::chrono::steady_clock::time_point give_up) {
  const auto now = std::chrono::steady_clock::now();
  if (!g_running.load() || now >= give_up) {
    gave_up_waiting_ = true;
    return false;
  }
  RunLoopOnce(std::min<std::chrono::steady_clock::duration>(give_up - now, kStopCheck));
  if (loop_failed_) return false;
  if (g_running.load()) return true;
  gave_up_waiting_ = true;
  return false;
}

// One turn of the loop: wait for the server (or the timeout), then run what it brought.
// The loop's own failure (its poll failing) ends the connection: the next call reports it.
void PulseConnection::RunLoopOnce(std::chrono::steady_clock::duration timeout) {
  if (loop_failed_) return;
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (pa_mainloop_prepare(loop_, static_cast<int>(std::max<int64_t>(usec, 0))) < 0 ||
      pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
    loop_failed_ = true;
  }
}

// A fresh timing snapshot of the stream, waited for.
bool PulseConnection::UpdateTimingInfo() {
  Answer timing;
  return Await(pa_stream_update_timing_info(stream_, StreamSuccessCallback, &timing)) &&
         timing.success;
}

bool PulseConnection::Await(pa_operation* operation) {
  if (operation == nullptr) return false;
  const auto give_up = std::chrono::steady_clock::now() + kServerAnswerTimeout;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (!WaitForServer(give_up)) {
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
      return false;
    }
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

uint32_t PulseConnection::BrokenError() const {
  if (loop_failed_) return kPaErrInternal;
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    const int error = pa_context_errno(context_);
    return error > 0 ? static_cast<uint32_t>(error) : kPaErrConnectionTerminated;
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    const int error = pa_context_errno(context_);
    return error > 0 ? static_cast<uint32_t>(error) : kPaErrKilled;
  }
  return kPaOk;
}

uint32_t PulseConnection::CoCreateInstance() {
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) return kPaErrInternal;
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "loopcap");
  if (context_ == nullptr) return kPaErrInternal;
  pa_context_set_state_callback(context_, ContextStateCallback, this);
  // Never start a server of our own: a missing server is the audio service being down.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return LastError();
  }
  const auto give_up = std::chrono::steady_clock::now() + kServerAnswerTimeout;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return kPaOk;
    if (!PA_CONTEXT_IS_GOOD(state) || !WaitForServer(give_up)) return LastError();
  }
}

uint32_t PulseConnection::GetDefaultAudioEndpoint(DataFlow flow) {
  flow_is_render_ = flow == DataFlow::kRender;
  Answer answer;
  if (!Await(pa_context_get_server_info(context_, ServerInfoCallback, &answer)) || !answer.found) {
    return LastError();
  }
  device_name_ = flow_is_render_ ? answer.name : answer.other_name;
  // A server without a default device of this flow has nothing to open.
  if (device_name_.empty()) return kPaErrNoEntity;
  return kPaOk;
}

uint32_t PulseConnection::GetId(bool* id_is_null) {
  *id_is_null = false;
  source_name_ = device_name_;
  if (flow_is_render_) {
    Answer sink;
    if (!Await(pa_context_get_sink_info_by_name(context_, device_name_.c_str(), SinkInfoCallback,
                                                &sink)) ||
        !sink.found) {
      const uint32_t error = LastError();
      return error == kPaErrUnknown ? kPaErrNoEntity : error;
    }
    device_index_ = sink.index;
    source_name_ = sink.name;
  }
  Answer source;
  if (!Await(pa_context_get_source_info_by_name(context_, source_name_.c_str(), SourceInfoCallback,
                                                &source)) ||
      !source.found) {
    const uint32_t error = LastError();
    return error == kPaErrUnknown ? kPaErrNoEntity : error;
  }
  source_index_ = source.index;
  if (!flow_is_render_) device_index_ = source.index;
  rate_ = source.spec.rate;
  channels_ = source.spec.channels;
  frame_bytes_ = 4u * channels_;
  wake_bytes_ = frame_bytes_ * rate_ * kWakeUsec / 1'000'000;
  return kPaOk;
}

uint32_t PulseConnection::RegisterEndpointNotificationCallback(DataFlow) {
  pa_context_set_subscribe_callback(context_, SubscribeCallback, this);
  Answer answer;
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
  if (!Await(pa_context_subscribe(context_, mask, SuccessCallback, &answer)) || !answer.success) {
    return LastError();
  }
  return kPaOk;
}

uint32_t PulseConnection::Activate() {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, channels_};
  pa_channel_map map{};
  pa_channel_map_init_extend(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(context_, "loopcap", &spec, &map);
  return stream_ != nullptr ? kPaOk : LastError();
}

uint32_t PulseConnection::GetMixFormat(MixFormat* format, bool* format_is_null) {
  *format_is_null = false;
  format->format_tag = kWaveFormatIeeeFloat;
  format->channels = channels_;
  format->samples_per_sec = rate_;
  format->block_align = static_cast<uint16_t>(frame_bytes_);
  format->avg_bytes_per_sec = rate_ * frame_bytes_;
  format->bits_per_sample = 32;
  return kPaOk;
}

uint32_t PulseConnection::Initialize(uint32_t, int64_t) {
  timeline_.emplace(rate_);
  placed_any_ = false;
  monitor_lead_ns_ = 0;
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, spec));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                     PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  pa_stream_set_state_callback(stream_, StreamStateCallback, this);
  if (pa_stream_connect_record(stream_, source_name_.c_str(), &attr, flags) < 0) {
    return LastError();
  }
  const auto give_up = std::chrono::steady_clock::now() + kServerAnswerTimeout;
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return kPaOk;
    if (!PA_STREAM_IS_GOOD(state) || !WaitForServer(give_up)) return LastError();
  }
}

uint32_t PulseConnection::GetService() {
  pa_stream_set_read_callback(stream_, ReadCallback, this);
  return kPaOk;
}

uint32_t PulseConnection::Start() {
  Answer answer;
  if (!Await(pa_stream_cork(stream_, 0, StreamSuccessCallback, &answer)) || !answer.success) {
    return LastError();
  }
  // Packets are stamped from the server's timing snapshots. One taken before the server has
  // sent any audio says nothing of when the audio began (a source may take a few hundred
  // milliseconds to start: libpulse's interpolation from such a snapshot put the first
  // 0.4 s of a run 190 ms early on a private PulseAudio). So the first snapshot is taken
  // once the first audio is here; what is captured meanwhile waits in the stream.
  const auto started = std::chrono::steady_clock::now();
  const auto give_up = started + kServerAnswerTimeout;
  while (pa_stream_readable_size(stream_) == 0 &&
         std::chrono::steady_clock::now() < started + kFirstAudioWait) {
    if (!WaitForServer(give_up)) return LastError();
  }
  const auto snapshots_until = std::chrono::steady_clock::now() + kFirstSnapshotsFor;
  for (;;) {
    if (!UpdateTimingInfo()) return LastError();
    (void)ReadIndexCaptureNs(MonotonicNs());  // takes the snapshot in
    if (std::chrono::steady_clock::now() >= snapshots_until || !g_running.load()) break;
    std::this_thread::sleep_for(kFirstSnapshotSpacing);
  }
  return kPaOk;
}

void PulseConnection::Stop() {
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
}

void PulseConnection::UnregisterEndpointNotificationCallback() {
  if (context_ == nullptr) return;
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
}

void PulseConnection::ReleaseAudioClient() {
  if (stream_ == nullptr) return;
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseConnection::ReleaseEnumerator() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_mainloop_free(loop_);
  loop_ = nullptr;
}

// The capture thread runs the connection's loop itself while it waits, so the server's
// packets reach it without a hand-off from a thread of the library's.
WaitOutcome PulseConnection::WaitForMultipleObjects(uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A stale device is reported again and again until the connection ends: the core ignores
  // changes within 500 ms of the last one it acted on, and the last change of a burst must
  // not be lost that way.
  if (stale_) deadline = std::min(deadline, last_stale_report_ + kStaleRepeat);
  for (auto now = Clock::now();
       !audio_ready_ && !device_changed_ && !loop_failed_ && now < deadline; now = Clock::now()) {
    RunLoopOnce(deadline - now);
  }
  const auto now = Clock::now();
  // A device change wins over audio: the stream of a vanished device only fails.
  if (device_changed_ || (stale_ && now - last_stale_report_ >= kStaleRepeat)) {
    device_changed_ = false;
    last_stale_report_ = now;
    return WaitOutcome::kDeviceChange;
  }
  // A failed loop is reported by the reads that follow.
  if (audio_ready_ || loop_failed_) {
    audio_ready_ = false;
    return WaitOutcome::kAudioEvent;
  }
  return WaitOutcome::kTimeout;
}

uint32_t PulseConnection::GetNextPacketSize(uint32_t* frames) {
  *frames = 0;
  if (const uint32_t error = BrokenError(); error != kPaOk) return error;
  const size_t bytes = pa_stream_readable_size(stream_);
  if (bytes == static_cast<size_t>(-1)) return LastError();
  *frames = static_cast<uint32_t>(bytes / frame_bytes_);
  return kPaOk;
}

uint32_t PulseConnection::GetBuffer(CapturedPacket* packet) {
  *packet = CapturedPacket{};
  if (const uint32_t error = BrokenError(); error != kPaOk) return error;
  const void* data = nullptr;
  size_t bytes = 0;
  if (pa_stream_peek(stream_, &data, &bytes) < 0) return LastError();
  if (bytes == 0) return kPaOk;
  peeked_ = true;
  packet->frames = static_cast<uint32_t>(bytes / frame_bytes_);
  // The peeked block is the server's shared memory, which libpulse frees when the server
  // dies: nothing of it is handed out. The audio is copied and the block dropped here.
  if (data == nullptr) {
    // A hole is audio the server lost: silence in its place, and a discontinuity.
    packet->flags = kBufferFlagsSilent | kBufferFlagsDataDiscontinuity;
  } else {
    copy_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    packet->data = copy_.data();
  }
  packet->device_position = position_frames_;
  const uint64_t now = MonotonicNs();
  std::optional<uint64_t> captured = ReadIndexCaptureNs(now);
  // A source's first audio can come after Start stopped waiting for it (a just-started
  // PulseAudio's monitor took 1.2 s), and then no snapshot has counted it: its packets were
  // stamped when they were read, 7-16 ms late, and the filter took half a second to leave
  // that line. So until a snapshot has placed a packet, each one waits for a fresh snapshot.
  if (!captured && !placed_any_ && UpdateTimingInfo()) captured = ReadIndexCaptureNs(MonotonicNs());
  if (captured) {
    placed_any_ = true;
    packet->qpc_position = *captured / 100;
  }
  if (now - last_timing_request_ns_ >= kTimingRequestNs) {
    last_timing_request_ns_ = now;
    if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }
  drop_error_ = pa_stream_drop(stream_) < 0 ? LastError() : kPaOk;
  return kPaOk;
}

// When the stream's read index (the packet's first sample, until it is dropped) was captured,
// from the server's timing snapshots (RecordTimeline). The library's own interpolation
// between snapshots (pa_stream_get_latency with PA_STREAM_INTERPOLATE_TIMING) is not used:
// on pipewire-pulse its latency drifted 2,400 ppm against the audio's arrival and slid by
// 48 ms in a second, while the snapshots themselves stayed within 4 ms of the audio's line,
// and the time filter smooths that. A snapshot from before the first audio (write index 0)
// says nothing of when the audio began.
std::optional<uint64_t> PulseConnection::ReadIndexCaptureNs(uint64_t now) {
  const pa_timing_info* info = pa_stream_get_timing_info(stream_);
  if (info == nullptr || info->write_index_corrupt != 0 || info->read_index_corrupt != 0 ||
      info->write_index <= 0 || !timeline_) {
    return std::nullopt;
  }
  const uint64_t snapshot_wall = static_cast<uint64_t>(info->timestamp.tv_sec) * 1'000'000'000u +
                                 static_cast<uint64_t>(info->timestamp.tv_usec) * 1'000u;
  const int64_t read_frames = info->read_index / frame_bytes_;
  // The same snapshot comes with every packet until the next: it is taken in once, so its
  // conversion does not jitter from packet to packet nor cost a clock reading each time. Its
  // time is the server's wall clock; on the monotonic clock it lies as far behind now.
  if (!timeline_->Knows(snapshot_wall)) {
    const uint64_t wall_now = ClockNs(CLOCK_REALTIME);
    const auto snapshot =
        static_cast<int64_t>(now) - static_cast<int64_t>(wall_now - snapshot_wall);
    // A monitor has its sink's audio when the sink renders it, the sink's latency before it
    // is played (sink_usec, 0 for other sources). The loudspeakers' sound is captured when
    // it is played, where a listener hears it and the microphone picks its echo up, so that
    // much comes off the source's latency.
    const int64_t sink_ns = static_cast<int64_t>(info->sink_usec) * 1'000;
    if (timeline_->Add(
            {snapshot_wall, snapshot, static_cast<int64_t>(info->source_usec) * 1'000 - sink_ns,
             info->write_index / frame_bytes_, sink_ns},
            read_frames)) {
      monitor_lead_ns_ = sink_ns;
    }
  }
  const std::optional<int64_t> captured = timeline_->CaptureNs(read_frames);
  // Nothing is captured after it was read, but a monitor's audio, which comes before it is
  // played.
  if (!captured || *captured <= 0) return std::nullopt;
  return std::min(static_cast<uint64_t>(*captured), now + static_cast<uint64_t>(monitor_lead_ns_));
}

// The packet was dropped when it was copied; its drop's outcome is reported here, where the
// core expects pa_stream_drop.
uint32_t PulseConnection::ReleaseBuffer(uint32_t frames) {
  if (!peeked_) return kPaOk;
  peeked_ = false;
  if (drop_error_ != kPaOk) return drop_error_;
  position_frames_ += frames;
  return kPaOk;
}

void PulseConnection::Wake(bool device_change) {
  (device_change ? device_changed_ : audio_ready_) = true;
  if (device_change) stale_ = true;
}

void PulseConnection::OnContextState() {
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) Wake(false);
}

void PulseConnection::OnStreamState() {
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) Wake(false);
}

// The server may deliver in pieces of a few milliseconds; handing each to the core costs
// more than all the conversion (measured with a library thread that woke the capture
// thread for each: about 65 against 40 ms of CPU a second for two streams). The wait ends
// once a period's worth is waiting.
void PulseConnection::OnReadable() {
  if (pa_stream_readable_size(stream_) >= wake_bytes_) Wake(false);
}

void PulseConnection::OnServerEvent(uint32_t facility, uint32_t type, uint32_t index) {
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE) {
    // The server says only that something changed: ask whether it was our default.
    if (pa_operation* op = pa_context_get_server_info(context_, DefaultsCallback, this)) {
      pa_operation_unref(op);
    }
    return;
  }
  if (type != PA_SUBSCRIPTION_EVENT_REMOVE) return;
  if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == source_index_) ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && flow_is_render_ && index == device_index_)) {
    removed_ = true;
    Wake(true);
  }
}

void PulseConnection::OnDefaultsChanged(const char* default_sink, const char* default_source) {
  const char* current = flow_is_render_ ? default_sink : default_source;
  if (current == nullptr || device_name_ != current) {
    Wake(true);
  } else if (!removed_) {
    // Switched back before the change was acted on: the device is the default again.
    stale_ = false;
  }
}

std::unique_ptr<EndpointConnection> PulseAudioPlatform::NewConnection() {
  return std::make_unique<PulseConnection>();
}

void PulseAudioPlatform::Sleep(uint64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace loopcap::linux_audio
