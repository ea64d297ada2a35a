#include "platform/win32/device_notification_client.h"

#include "capture/device_notification.h"

namespace loopcap::win32 {
namespace {

const char16_t* AsUtf16(LPCWSTR text) { return reinterpret_cast<const char16_t*>(text); }

}  // namespace

DeviceNotificationClient::DeviceNotificationClient(DataFlow flow, HANDLE event,
                                                   const wchar_t* device_id)
    : flow_(flow), event_(event), device_id_(AsUtf16(device_id)) {}

HRESULT DeviceNotificationClient::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMNotificationClient)) {
    *object = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG DeviceNotificationClient::AddRef() { return references_.fetch_add(1) + 1; }

ULONG DeviceNotificationClient::Release() {
  const ULONG remaining = references_.fetch_sub(1) - 1;
  if (remaining == 0) delete this;
  return remaining;
}

HRESULT DeviceNotificationClient::OnDeviceStateChanged(LPCWSTR device_id, DWORD new_state) {
  if (SignalsDeviceStateChanged(device_id_, AsUtf16(device_id), new_state)) Signal();
  return S_OK;
}

HRESULT DeviceNotificationClient::OnDeviceAdded(LPCWSTR) { return S_OK; }

HRESULT DeviceNotificationClient::OnDeviceRemoved(LPCWSTR device_id) {
  if (SignalsDeviceRemoved(device_id_, AsUtf16(device_id))) Signal();
  return S_OK;
}

HRESULT DeviceNotificationClient::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) {
  const DataFlow changed = flow == eRender ? DataFlow::kRender : DataFlow::kCapture;
  if ((flow == eRender || flow == eCapture) &&
      SignalsDefaultDeviceChanged(flow_, changed, static_cast<uint32_t>(role))) {
    Signal();
  }
  return S_OK;
}

HRESULT DeviceNotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
  return S_OK;
}

void DeviceNotificationClient::Signal() const {
  if (event_ != nullptr) SetEvent(event_);
}

}  // namespace loopcap::win32
