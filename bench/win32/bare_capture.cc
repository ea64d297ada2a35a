// The least a WASAPI microphone capture can do: the default capture endpoint in shared,
// event-driven mode with loopcap's buffer duration, every packet fetched and released,
// nothing converted or written. The Wine benchmark sets loopcap.exe against it, so that
// what Wine's audio stack costs is not charged to loopcap. Runs until Ctrl-C.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<bool> g_capturing{true};

BOOL WINAPI OnConsoleControl(DWORD) {
  g_capturing.store(false);
  return TRUE;
}

int Fail(const char* step, HRESULT hr) {
  std::fprintf(stderr, "bare_capture: %s failed: 0x%08lx\n", step, static_cast<unsigned long>(hr));
  return 1;
}

}  // namespace

int main() {
  ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return Fail("CoInitializeEx", hr);
  IMMDeviceEnumerator* enumerator = nullptr;
  hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                          __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr)) return Fail("CoCreateInstance", hr);
  IMMDevice* device = nullptr;
  hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device);
  if (FAILED(hr)) return Fail("GetDefaultAudioEndpoint", hr);
  IAudioClient* client = nullptr;
  hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                        reinterpret_cast<void**>(&client));
  if (FAILED(hr)) return Fail("Activate", hr);
  WAVEFORMATEX* format = nullptr;
  hr = client->GetMixFormat(&format);
  if (FAILED(hr)) return Fail("GetMixFormat", hr);
  constexpr REFERENCE_TIME kBufferDuration = 10'000'000;  // one second, as loopcap
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                          kBufferDuration, 0, format, nullptr);
  if (FAILED(hr)) return Fail("Initialize", hr);
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  hr = client->SetEventHandle(event);
  if (FAILED(hr)) return Fail("SetEventHandle", hr);
  IAudioCaptureClient* capture = nullptr;
  hr = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
  if (FAILED(hr)) return Fail("GetService", hr);
  hr = client->Start();
  if (FAILED(hr)) return Fail("Start", hr);

  unsigned long long frames_read = 0;
  while (g_capturing.load()) {
    if (::WaitForSingleObject(event, 100) != WAIT_OBJECT_0) continue;
    UINT32 next = 0;
    while (SUCCEEDED(capture->GetNextPacketSize(&next)) && next != 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) break;
      frames_read += frames;
      capture->ReleaseBuffer(frames);
    }
  }
  client->Stop();
  std::fprintf(stderr, "bare_capture: %llu frames at %lu Hz\n", frames_read,
               static_cast<unsigned long>(format->nSamplesPerSec));
  capture->Release();
  ::CloseHandle(event);
  ::CoTaskMemFree(format);
  client->Release();
  device->Release();
  enumerator->Release();
  ::CoUninitialize();
  return 0;
}
