#include "capture/device_notification.h"

namespace loopcap {
namespace {

constexpr uint32_t kRoleCount = 3;  // eConsole, eMultimedia, eCommunications

bool SameDevice(std::u16string_view device_id, const char16_t* id) {
  return id != nullptr && device_id == std::u16string_view(id);
}

}  // namespace

bool SignalsDefaultDeviceChanged(DataFlow client_flow, DataFlow flow, uint32_t role) {
  return flow == client_flow && role < kRoleCount;
}

bool SignalsDeviceStateChanged(std::u16string_view device_id, const char16_t* id,
                               uint32_t new_state) {
  const bool gone = new_state == kDeviceStateDisabled || new_state == kDeviceStateNotPresent ||
                    new_state == kDeviceStateUnplugged;
  return gone && SameDevice(device_id, id);
}

bool SignalsDeviceRemoved(std::u16string_view device_id, const char16_t* id) {
  return SameDevice(device_id, id);
}

}  // namespace loopcap
