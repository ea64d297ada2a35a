#pragma once

#include <windows.h>
// clang-format off
#include <mmdeviceapi.h>
// clang-format on

#include <atomic>
#include <string>

#include "ports/endpoint_port.h"

namespace loopcap::win32 {

// Registered with the device enumerator for the life of one connection. The platform calls
// it on its own threads; it decides with the core's rules and only signals the connection's
// device change event. Doing more here could deadlock: unregistering waits for callbacks
// that are running.
// COM objects are destroyed by their own Release, never through a base pointer, so the
// interface's missing virtual destructor is by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class DeviceNotificationClient final : public IMMNotificationClient {
 public:
  DeviceNotificationClient(DataFlow flow, HANDLE event, const wchar_t* device_id);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR device_id, DWORD new_state) override;
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR device_id) override;
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR device_id) override;
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                   LPCWSTR default_device_id) override;
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR device_id,
                                                   const PROPERTYKEY key) override;

 private:
  ~DeviceNotificationClient() = default;
  void Signal() const;

  std::atomic<ULONG> references_{1};
  const DataFlow flow_;
  const HANDLE event_;
  const std::u16string device_id_;
};
#pragma GCC diagnostic pop

}  // namespace loopcap::win32
