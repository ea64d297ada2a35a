// A scripted audio platform: every connection plays a script of activation results and
// wake-ups with packets, and every call is logged, so tests can fail any step with any
// HRESULT and see exactly which objects were released. Time is a fake performance counter
// that moves only when a wait times out, a wake-up says so, or the thread sleeps.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diag/classify.h"
#include "fake_clock.h"
#include "ports/clock_port.h"
#include "ports/endpoint_port.h"
#include "ports/resampler_port.h"
#include "ports/running.h"

namespace loopcap::testing {

struct FakePacket {
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t qpc_position = 0;  // 100-ns units
  int16_t first_value = 0;    // samples count up from here (mono s16)
  uint32_t get_buffer_hr = 0;
  uint32_t release_hr = 0;
  const int16_t* samples = nullptr;  // when set: the packet's audio (mono), else counting
};

struct Wake {
  WaitOutcome outcome = WaitOutcome::kAudioEvent;
  std::vector<FakePacket> packets;
  uint32_t first_size_hr = 0;  // result of the first GetNextPacketSize of the wake-up
  uint32_t later_size_hr = 0;  // result of GetNextPacketSize after a packet
  uint64_t advance_ms = 0;     // time that passes before the wait returns
  bool stop_run = false;       // a console control event arrives during the wait
  uint32_t real_sleep_us = 0;  // real time the wait takes, to keep two threads in step
  std::function<void()> gate;  // runs before the wait returns: may hold a stream in step
};

struct ConnectionScript {
  std::map<std::string, uint32_t> failures;  // step -> HRESULT (bool steps: any value fails)
  MixFormat format{kWaveFormatPcm, 1, 16000, 32000, 2, 16};
  bool null_id = false;
  bool null_format = false;
  std::deque<Wake> wakes;       // when they run out, the run is stopped...
  bool idle_when_done = false;  // ...unless this says to wait for a stop from elsewhere
};

class FakeAudioPlatform;

class FakeConnection final : public EndpointConnection {
 public:
  FakeConnection(FakeAudioPlatform& platform, std::optional<ConnectionScript> script, int index)
      : platform_(platform),
        by_flow_(!script.has_value()),
        script_(std::move(script).value_or(ConnectionScript{})),
        index_(index) {}

  uint32_t CoCreateInstance() override { return Step("CoCreateInstance"); }
  bool CreateDeviceChangeEvent() override { return Step("CreateDeviceChangeEvent") == 0; }
  uint32_t GetDefaultAudioEndpoint(DataFlow flow) override;
  uint32_t GetId(bool* id_is_null) override {
    *id_is_null = script_.null_id;
    return Step("GetId");
  }
  uint32_t RegisterEndpointNotificationCallback(DataFlow) override {
    return Step("RegisterEndpointNotificationCallback");
  }
  uint32_t Activate() override { return Step("Activate"); }
  uint32_t GetMixFormat(MixFormat* format, bool* format_is_null) override {
    *format = script_.format;
    *format_is_null = script_.null_format;
    return Step("GetMixFormat");
  }
  uint32_t Initialize(uint32_t flags, int64_t duration) override {
    stream_flags_ = flags;
    buffer_duration_ = duration;
    return Step("Initialize");
  }
  uint32_t GetService() override { return Step("GetService"); }
  bool CreateAudioEvent() override { return Step("CreateAudioEvent") == 0; }
  uint32_t SetEventHandle() override { return Step("SetEventHandle"); }
  uint32_t Start() override { return Step("Start"); }
  void Stop() override { Log("Stop"); }
  void UnregisterEndpointNotificationCallback() override { Log("Unregister"); }
  void ReleaseNotificationClient() override { Log("ReleaseNotificationClient"); }
  void CloseAudioEvent() override { Log("CloseAudioEvent"); }
  void CloseDeviceChangeEvent() override { Log("CloseDeviceChangeEvent"); }
  void FreeMixFormat() override { Log("FreeMixFormat"); }
  void ReleaseCaptureClient() override { Log("ReleaseCaptureClient"); }
  void ReleaseAudioClient() override { Log("ReleaseAudioClient"); }
  void ReleaseDevice() override { Log("ReleaseDevice"); }
  void ReleaseEnumerator() override { Log("ReleaseEnumerator"); }

  WaitOutcome WaitForMultipleObjects(uint32_t timeout_ms) override;
  uint32_t GetNextPacketSize(uint32_t* frames) override;
  uint32_t GetBuffer(CapturedPacket* packet) override;
  uint32_t ReleaseBuffer(uint32_t frames) override;

  DataFlow flow_ = DataFlow::kCapture;
  uint32_t stream_flags_ = 0;
  int64_t buffer_duration_ = 0;

 private:
  uint32_t Step(const std::string& name);
  void Log(const std::string& name);

  FakeAudioPlatform& platform_;
  bool by_flow_;
  ConnectionScript script_;
  int index_;
  Wake wake_;
  size_t next_packet_ = 0;
  bool first_size_call_ = true;
  std::vector<int16_t> data_;
};

class FakeAudioPlatform final : public AudioPlatform {
 public:
  explicit FakeAudioPlatform(FakeClock& clock) : clock_(clock) {}

  std::unique_ptr<EndpointConnection> NewConnection() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<ConnectionScript> script;
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    return std::make_unique<FakeConnection>(*this, std::move(script), connections++);
  }

  // The script of the next connection that opens the default endpoint of flow.
  ConnectionScript TakeFlowScript(DataFlow flow) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = flow_scripts[static_cast<int>(flow)];
    if (queue.empty()) return ConnectionScript{};
    ConnectionScript script = std::move(queue.front());
    queue.pop_front();
    return script;
  }
  uint32_t CoInitializeEx() override {
    Log("CoInitializeEx");
    return co_initialize_hr;
  }
  void CoUninitialize() override { Log("CoUninitialize"); }
  uint32_t MFStartup() override {
    Log("MFStartup");
    return mf_startup_hr;
  }
  void MFShutdown() override { Log("MFShutdown"); }
  uintptr_t AvSetMmThreadCharacteristicsW() override {
    Log("AvSetMmThreadCharacteristicsW");
    return mm_handle;
  }
  void AvRevertMmThreadCharacteristics(uintptr_t) override {
    Log("AvRevertMmThreadCharacteristics");
  }
  void Sleep(uint64_t ms) override {
    Log("Sleep " + std::to_string(ms));
    clock_.AdvanceMs(ms);
    if (stop_run_on_sleep) g_running.exchange(false);
  }

  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(entry);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls;
  }
  // The calls whose names are in names, in order.
  std::vector<std::string> CallsAmong(const std::vector<std::string>& names);

  FakeClock& clock_;
  std::mutex mutex_;
  // Connections take the next of scripts when there is one; otherwise they choose by the
  // flow they open, which keeps two capture threads apart whatever order they run in.
  std::deque<ConnectionScript> scripts;
  std::deque<ConnectionScript> flow_scripts[2];
  std::vector<std::string> calls;
  int connections = 0;
  std::atomic<uint64_t> frames_released{0};  // audio frames every connection has read
  uint32_t co_initialize_hr = 0;
  uint32_t mf_startup_hr = 0;
  uintptr_t mm_handle = 0x77;
  bool stop_run_on_sleep = false;  // a console control event arrives during a reconnect wait
};

// Copies mono s16 input to the output unchanged, in one chunk per packet, so tests can
// trace every sample; holds nothing back, so a drain yields nothing.
class PassThroughTransform final : public ResamplerTransform {
 public:
  explicit PassThroughTransform(uint32_t co_create = 0, uint32_t process_input = 0)
      : co_create_hr(co_create), process_input_hr(process_input) {}

  uint32_t CoCreateInstance() override { return co_create_hr; }
  uint32_t SetInputType(const AudioMediaType&) override { return 0; }
  uint32_t SetOutputType(const AudioMediaType&) override { return 0; }
  uint32_t GetOutputStreamInfo(OutputStreamInfo* info) override {
    *info = {};
    return 0;
  }
  uint32_t ProcessMessage(TransformMessage, uintptr_t) override { return 0; }
  uint32_t CreateInputSample(const uint8_t* data, uint32_t size) override {
    input_.assign(data, data + size);
    return 0;
  }
  uint32_t ProcessInput() override {
    pending_.insert(pending_.end(), input_.begin(), input_.end());
    return process_input_hr;
  }
  void ReleaseInputSample() override {}
  uint32_t CreateOutputSample(uint32_t) override { return 0; }
  uint32_t ProcessOutput() override {
    if (pending_.empty()) return kMfETransformNeedMoreInput;
    output_.swap(pending_);
    pending_.clear();
    return 0;
  }
  uint32_t LockOutput(const uint8_t** data, uint32_t* length) override {
    *data = output_.data();
    *length = static_cast<uint32_t>(output_.size());
    return 0;
  }
  void ReleaseOutputSample() override {}
  void Release() override {}

  uint32_t co_create_hr;
  uint32_t process_input_hr;

 private:
  std::vector<uint8_t> input_, pending_, output_;
};

}  // namespace loopcap::testing
