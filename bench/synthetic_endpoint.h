// An endpoint whose activation and release steps all succeed at once, for benchmarks that
// only script the capture loop's calls (wait, packet size, buffer, release), and a platform
// around it.
#pragma once

#include "ports/endpoint_port.h"

namespace loopcap {

class SucceedingActivation : public EndpointConnection {
 public:
  uint32_t CoCreateInstance() override { return 0; }
  bool CreateDeviceChangeEvent() override { return true; }
  uint32_t GetDefaultAudioEndpoint(DataFlow) override { return 0; }
  uint32_t GetId(bool* null_id) override {
    *null_id = false;
    return 0;
  }
  uint32_t RegisterEndpointNotificationCallback(DataFlow) override { return 0; }
  uint32_t Activate() override { return 0; }
  uint32_t GetMixFormat(MixFormat* format, bool* null_format) override {
    *format = MixFormat{};  // 48 kHz stereo float
    *null_format = false;
    return 0;
  }
  uint32_t Initialize(uint32_t, int64_t) override { return 0; }
  uint32_t GetService() override { return 0; }
  bool CreateAudioEvent() override { return true; }
  uint32_t SetEventHandle() override { return 0; }
  uint32_t Start() override { return 0; }
  void Stop() override {}
  void UnregisterEndpointNotificationCallback() override {}
  void ReleaseNotificationClient() override {}
  void CloseAudioEvent() override {}
  void CloseDeviceChangeEvent() override {}
  void FreeMixFormat() override {}
  void ReleaseCaptureClient() override {}
  void ReleaseAudioClient() override {}
  void ReleaseDevice() override {}
  void ReleaseEnumerator() override {}
};

// A platform whose COM, Media Foundation and thread-priority calls all succeed.
class SucceedingPlatform : public AudioPlatform {
 public:
  uint32_t CoInitializeEx() override { return 0; }
  void CoUninitialize() override {}
  uint32_t MFStartup() override { return 0; }
  void MFShutdown() override {}
  uintptr_t AvSetMmThreadCharacteristicsW() override { return 0; }
  void AvRevertMmThreadCharacteristics(uintptr_t) override {}
};

}  // namespace loopcap
