// The endpoint port on PulseAudio's client library (and so on PipeWire through
// pipewire-pulse).
//
// Why it is built this way:
// - One pa_mainloop and one context per connection, like one enumerator and one audio
//   client per WASAPI connection: a reconnection after the server went away starts from
//   nothing, and nothing of a dead server is reused.
// - The capture thread runs the loop itself, inside its waits: a call that needs the
//   server's answer turns the loop until the answer is in (or the stop or the deadline
//   comes), and the wait for audio turns it until a period's worth is readable. The loop's
//   callbacks only record what happened (a device change, audio ready, the server or stream
//   gone). A library thread of its own per stream cost more CPU in hand-offs (waking the
//   capture thread, and its lock) than the whole of a plain reader like parec.
// - "system" records the monitor source of the default sink, "mic" the default source;
//   the stream is never moved by the server (PA_STREAM_DONT_MOVE), so a device that goes
//   away ends the connection and the core reconnects to the new default, as on Windows.
// - The stream carries float samples in the source's own rate and channels; the resampler
//   converts them as it converts a WASAPI mix format.
// - A packet's capture time is the monotonic time less the stream's latency at the moment
//   it is read: the latency of a record stream runs from its oldest unread sample to the
//   sample being captured now.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/record_timeline.h"
#include "ports/endpoint_port.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace loopcap::linux_audio {

class PulseConnection final : public EndpointConnection {
 public:
  PulseConnection() = default;
  ~PulseConnection() override;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  uint32_t CoCreateInstance() override;  // pa_context_connect
  bool CreateDeviceChangeEvent() override { return true; }
  uint32_t GetDefaultAudioEndpoint(DataFlow flow) override;  // pa_context_get_server_info
  uint32_t GetId(bool* id_is_null) override;  // pa_context_get_{sink,source}_info_by_name
  uint32_t RegisterEndpointNotificationCallback(DataFlow flow) override;  // subscribe
  uint32_t Activate() override;                                           // pa_stream_new
  uint32_t GetMixFormat(MixFormat* format, bool* format_is_null) override;
  uint32_t Initialize(uint32_t stream_flags, int64_t buffer_duration) override;
  uint32_t GetService() override;  // pa_stream_set_read_callback
  bool CreateAudioEvent() override { return true; }
  uint32_t SetEventHandle() override { return 0; }
  uint32_t Start() override;  // pa_stream_cork(0)

  void Stop() override;  // pa_stream_disconnect
  void UnregisterEndpointNotificationCallback() override;
  void ReleaseNotificationClient() override {}
  void CloseAudioEvent() override {}
  void CloseDeviceChangeEvent() override {}
  void FreeMixFormat() override {}
  void ReleaseCaptureClient() override {}
  void ReleaseAudioClient() override;  // pa_stream_unref
  void ReleaseDevice() override {}
  void ReleaseEnumerator() override;  // the context and the loop

  WaitOutcome WaitForMultipleObjects(uint32_t timeout_ms) override;
  uint32_t GetNextPacketSize(uint32_t* frames) override;  // pa_stream_readable_size
  uint32_t GetBuffer(CapturedPacket* packet) override;    // pa_stream_peek
  uint32_t ReleaseBuffer(uint32_t frames) override;       // pa_stream_drop

  // Callbacks of the loop, run inside the capture thread's waits; public only for the C
  // trampolines.
  void OnContextState();
  void OnStreamState();
  void OnReadable();
  void OnServerEvent(uint32_t facility, uint32_t type, uint32_t index);
  void OnDefaultsChanged(const char* default_sink, const char* default_source);

 private:
  // The server's error of the last failed call; never 0 for a failure.
  uint32_t LastError() const;
  // Waits for an operation the server answers; false if it was cancelled or the run stopped
  // meanwhile.
  bool Await(pa_operation* operation);
  bool UpdateTimingInfo();
  // One turn of the loop, at most 50 ms long; false, with gave_up_waiting_ set, once the run
  // has stopped or give_up has passed.
  bool WaitForServer(std::chrono::steady_clock::time_point give_up);
  void RunLoopOnce(std::chrono::steady_clock::duration timeout);
  // The error that makes the open stream unusable, or 0.
  uint32_t BrokenError() const;
  void Wake(bool device_change);
  // When the packet at the read index was captured (monotonic ns, at most `now`), if the
  // server said.
  std::optional<uint64_t> ReadIndexCaptureNs(uint64_t now);

  pa_mainloop* loop_ = nullptr;
  bool loop_failed_ = false;  // its poll failed: the connection is over
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool flow_is_render_ = false;
  std::string device_name_;  // the default sink (system) or source (mic) that was opened
  uint32_t device_index_ = UINT32_MAX;
  std::string source_name_;  // what the stream records: the sink's monitor, or the source
  uint32_t source_index_ = UINT32_MAX;
  uint32_t rate_ = 0;
  uint8_t channels_ = 0;
  uint32_t frame_bytes_ = 0;
  size_t wake_bytes_ = 0;  // how much waiting audio wakes the capture thread
  bool peeked_ = false;
  bool gave_up_waiting_ = false;  // a wait gave up: the run stopped, or no answer in time
  std::vector<uint8_t> copy_;     // the packet GetBuffer hands out, copied from the server's
  uint32_t drop_error_ = 0;       // what its pa_stream_drop said
  uint64_t position_frames_ = 0;
  uint64_t last_timing_request_ns_ = 0;
  std::optional<RecordTimeline> timeline_;  // from Initialize on
  bool placed_any_ = false;                 // a packet of this stream was placed by a snapshot
  int64_t monitor_lead_ns_ = 0;             // how long before it is played a monitor has its audio

  bool audio_ready_ = false;
  bool device_changed_ = false;
  bool stale_ = false;  // the device is no longer the default, or is gone
  bool removed_ = false;
  std::chrono::steady_clock::time_point last_stale_report_{};
};

class PulseAudioPlatform final : public AudioPlatform {
 public:
  std::unique_ptr<EndpointConnection> NewConnection() override;
  // Linux has no COM apartment, Media Foundation or multimedia class scheduler: there is
  // nothing to start or stop, and the core's calls succeed without doing anything.
  uint32_t CoInitializeEx() override { return 0; }
  void CoUninitialize() override {}
  uint32_t MFStartup() override { return 0; }
  void MFShutdown() override {}
  uintptr_t AvSetMmThreadCharacteristicsW() override { return 0; }
  void AvRevertMmThreadCharacteristics(uintptr_t) override {}
  void Sleep(uint64_t milliseconds) override;
};

}  // namespace loopcap::linux_audio
