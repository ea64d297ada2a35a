// The Core Audio objects of one capture connection, one method per platform call. The
// adapter holds the objects (enumerator, device, audio client, capture client, events,
// notification client); the core decides the order of the calls, what each failure means
// and which objects are released. Methods answer with the HRESULT of their call.
#pragma once

#include <cstdint>
#include <memory>

#include "ports/mix_format.h"

namespace loopcap {

enum class DataFlow : uint8_t { kRender = 0, kCapture = 1 };  // eRender, eCapture

inline constexpr uint32_t kStreamFlagsLoopback = 0x00020000;         // AUDCLNT_STREAMFLAGS_LOOPBACK
inline constexpr uint32_t kStreamFlagsEventCallback = 0x00040000;    // ..._EVENTCALLBACK
inline constexpr int64_t kEndpointBufferDuration100ns = 10'000'000;  // one second

inline constexpr uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr uint32_t kBufferFlagsSilent = 0x2;
inline constexpr uint32_t kBufferFlagsTimestampError = 0x4;

// What WaitForMultipleObjects({audio event, device change event}, 200 ms) returned.
enum class WaitOutcome : uint8_t { kAudioEvent, kDeviceChange, kTimeout, kFailed };

struct CapturedPacket {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t device_position = 0;
  uint64_t qpc_position = 0;  // 100-ns units of the performance counter
};

class EndpointConnection {
 public:
  virtual ~EndpointConnection() = default;

  // Activation steps, in the order the core calls them.
  virtual uint32_t CoCreateInstance() = 0;     // CLSID_MMDeviceEnumerator, CLSCTX_ALL
  virtual bool CreateDeviceChangeEvent() = 0;  // CreateEventW, auto-reset; false: failed
  virtual uint32_t GetDefaultAudioEndpoint(DataFlow flow) = 0;  // role eConsole
  virtual uint32_t GetId(bool* id_is_null) = 0;                 // the adapter keeps the id
  // Creates the DeviceNotificationClient (flow, device change event, copy of the id), frees
  // the id, and registers the client with the enumerator.
  virtual uint32_t RegisterEndpointNotificationCallback(DataFlow flow) = 0;
  virtual uint32_t Activate() = 0;  // IID_IAudioClient, CLSCTX_ALL
  virtual uint32_t GetMixFormat(MixFormat* format, bool* format_is_null) = 0;
  virtual uint32_t Initialize(uint32_t stream_flags, int64_t buffer_duration) = 0;  // shared
  virtual uint32_t GetService() = 0;    // IID_IAudioCaptureClient
  virtual bool CreateAudioEvent() = 0;  // CreateEventW, auto-reset; false: failed
  virtual uint32_t SetEventHandle() = 0;
  virtual uint32_t Start() = 0;

  // Release steps; the core calls each only for what activation acquired, in this order.
  virtual void Stop() = 0;  // IAudioClient::Stop
  virtual void UnregisterEndpointNotificationCallback() = 0;
  virtual void ReleaseNotificationClient() = 0;  // the connection's reference
  virtual void CloseAudioEvent() = 0;
  virtual void CloseDeviceChangeEvent() = 0;
  virtual void FreeMixFormat() = 0;  // CoTaskMemFree
  virtual void ReleaseCaptureClient() = 0;
  virtual void ReleaseAudioClient() = 0;
  virtual void ReleaseDevice() = 0;
  virtual void ReleaseEnumerator() = 0;

  // Capture loop.
  virtual WaitOutcome WaitForMultipleObjects(uint32_t timeout_ms) = 0;
  virtual uint32_t GetNextPacketSize(uint32_t* frames) = 0;
  virtual uint32_t GetBuffer(CapturedPacket* packet) = 0;
  virtual uint32_t ReleaseBuffer(uint32_t frames) = 0;
};

// Process-wide and per-thread platform services loopcap needs besides the connections.
class AudioPlatform {
 public:
  virtual ~AudioPlatform() = default;
  virtual std::unique_ptr<EndpointConnection> NewConnection() = 0;
  virtual uint32_t CoInitializeEx() = 0;  // COINIT_MULTITHREADED
  virtual void CoUninitialize() = 0;
  virtual uint32_t MFStartup() = 0;  // MF_VERSION, MFSTARTUP_FULL
  virtual void MFShutdown() = 0;
  // AvSetMmThreadCharacteristicsW(L"Pro Audio", &index): a handle, or 0 on failure.
  virtual uintptr_t AvSetMmThreadCharacteristicsW() = 0;
  virtual void AvRevertMmThreadCharacteristics(uintptr_t handle) = 0;
  virtual void Sleep(uint64_t milliseconds) = 0;
};

inline constexpr uint32_t kRpcEChangedMode = 0x80010106;

inline bool Succeeded(uint32_t hresult) { return (hresult & 0x80000000u) == 0; }

}  // namespace loopcap
