// The Core Audio objects of one capture connection.
//
// Why it is a bag of raw interface pointers rather than smart pointers: the core decides
// which objects exist and releases them one by one in a fixed order (the client is stopped
// and the notification client unregistered before the events it signals are closed), so
// each release is a method of its own here and runs only when the core calls it.
// Loopback capture is the render endpoint opened with AUDCLNT_STREAMFLAGS_LOOPBACK; the
// audio engine then signals the event for every period in which something was rendered.
#include "platform/win32/wasapi_connection.h"

#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
// clang-format on

#include "platform/win32/device_notification_client.h"

namespace loopcap::win32 {
namespace {

uint32_t Hr(HRESULT hr) { return static_cast<uint32_t>(hr); }

template <typename T>
void SafeRelease(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

void SafeClose(HANDLE& handle) {
  if (handle != nullptr) ::CloseHandle(handle);
  handle = nullptr;
}

MixFormat ToMixFormat(const WAVEFORMATEX& format) {
  MixFormat mix;
  mix.format_tag = format.wFormatTag;
  mix.channels = format.nChannels;
  mix.samples_per_sec = format.nSamplesPerSec;
  mix.avg_bytes_per_sec = format.nAvgBytesPerSec;
  mix.block_align = format.nBlockAlign;
  mix.bits_per_sample = format.wBitsPerSample;
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      format.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    mix.valid_bits_per_sample = extensible.Samples.wValidBitsPerSample;
    mix.channel_mask = extensible.dwChannelMask;
    if (IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
      mix.sub_format = SubFormat::kIeeeFloat;
    } else if (IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
      mix.sub_format = SubFormat::kPcm;
    } else {
      mix.sub_format = SubFormat::kOther;
    }
  }
  return mix;
}

class WasapiConnection final : public EndpointConnection {
 public:
  ~WasapiConnection() override {
    // The core releases everything it acquired; this only guards against a leak if it did
    // not (it never leaves the id behind, which activation frees at once).
    if (device_id_ != nullptr) CoTaskMemFree(device_id_);
  }

  uint32_t CoCreateInstance() override {
    return Hr(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                 __uuidof(IMMDeviceEnumerator),
                                 reinterpret_cast<void**>(&enumerator_)));
  }

  bool CreateDeviceChangeEvent() override {
    device_change_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return device_change_event_ != nullptr;
  }

  uint32_t GetDefaultAudioEndpoint(DataFlow flow) override {
    return Hr(enumerator_->GetDefaultAudioEndpoint(flow == DataFlow::kRender ? eRender : eCapture,
                                                   eConsole, &device_));
  }

  uint32_t GetId(bool* id_is_null) override {
    const HRESULT hr = device_->GetId(&device_id_);
    *id_is_null = device_id_ == nullptr;
    return Hr(hr);
  }

  uint32_t RegisterEndpointNotificationCallback(DataFlow flow) override {
    notification_client_ = new DeviceNotificationClient(flow, device_change_event_, device_id_);
    CoTaskMemFree(device_id_);
    device_id_ = nullptr;
    return Hr(enumerator_->RegisterEndpointNotificationCallback(notification_client_));
  }

  uint32_t Activate() override {
    return Hr(device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&audio_client_)));
  }

  uint32_t GetMixFormat(MixFormat* format, bool* format_is_null) override {
    const HRESULT hr = audio_client_->GetMixFormat(&mix_format_);
    *format_is_null = mix_format_ == nullptr;
    if (mix_format_ != nullptr) *format = ToMixFormat(*mix_format_);
    return Hr(hr);
  }

  uint32_t Initialize(uint32_t stream_flags, int64_t buffer_duration) override {
    return Hr(audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, stream_flags, buffer_duration, 0,
                                        mix_format_, nullptr));
  }

  uint32_t GetService() override {
    return Hr(audio_client_->GetService(__uuidof(IAudioCaptureClient),
                                        reinterpret_cast<void**>(&capture_client_)));
  }

  bool CreateAudioEvent() override {
    audio_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return audio_event_ != nullptr;
  }

  uint32_t SetEventHandle() override { return Hr(audio_client_->SetEventHandle(audio_event_)); }
  uint32_t Start() override { return Hr(audio_client_->Start()); }

  void Stop() override { audio_client_->Stop(); }
  void UnregisterEndpointNotificationCallback() override {
    enumerator_->UnregisterEndpointNotificationCallback(notification_client_);
  }
  void ReleaseNotificationClient() override { SafeRelease(notification_client_); }
  void CloseAudioEvent() override { SafeClose(audio_event_); }
  void CloseDeviceChangeEvent() override { SafeClose(device_change_event_); }
  void FreeMixFormat() override {
    CoTaskMemFree(mix_format_);
    mix_format_ = nullptr;
  }
  void ReleaseCaptureClient() override { SafeRelease(capture_client_); }
  void ReleaseAudioClient() override { SafeRelease(audio_client_); }
  void ReleaseDevice() override { SafeRelease(device_); }
  void ReleaseEnumerator() override { SafeRelease(enumerator_); }

  WaitOutcome WaitForMultipleObjects(uint32_t timeout_ms) override {
    const HANDLE handles[2] = {audio_event_, device_change_event_};
    switch (::WaitForMultipleObjects(2, handles, FALSE, timeout_ms)) {
      case WAIT_OBJECT_0:
        return WaitOutcome::kAudioEvent;
      case WAIT_OBJECT_0 + 1:
        return WaitOutcome::kDeviceChange;
      case WAIT_TIMEOUT:
        return WaitOutcome::kTimeout;
      default:
        return WaitOutcome::kFailed;
    }
  }

  uint32_t GetNextPacketSize(uint32_t* frames) override {
    UINT32 next = 0;
    const HRESULT hr = capture_client_->GetNextPacketSize(&next);
    *frames = next;
    return Hr(hr);
  }

  uint32_t GetBuffer(CapturedPacket* packet) override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 device_position = 0;
    UINT64 qpc_position = 0;
    const HRESULT hr =
        capture_client_->GetBuffer(&data, &frames, &flags, &device_position, &qpc_position);
    *packet = CapturedPacket{data, frames, flags, device_position, qpc_position};
    return Hr(hr);
  }

  uint32_t ReleaseBuffer(uint32_t frames) override {
    return Hr(capture_client_->ReleaseBuffer(frames));
  }

 private:
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* device_ = nullptr;
  LPWSTR device_id_ = nullptr;
  IAudioClient* audio_client_ = nullptr;
  IAudioCaptureClient* capture_client_ = nullptr;
  WAVEFORMATEX* mix_format_ = nullptr;
  HANDLE audio_event_ = nullptr;
  HANDLE device_change_event_ = nullptr;
  DeviceNotificationClient* notification_client_ = nullptr;
};

}  // namespace

std::unique_ptr<EndpointConnection> NewWasapiConnection() {
  return std::make_unique<WasapiConnection>();
}

}  // namespace loopcap::win32
