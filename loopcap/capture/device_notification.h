// Which endpoint notifications concern an open stream. The platform calls the notification
// client on its own threads; the client only decides with these rules and signals the
// connection's device change event, so the capture thread does the real work.
#pragma once

#include <cstdint>
#include <string_view>

#include "ports/endpoint_port.h"

namespace loopcap {

inline constexpr uint32_t kDeviceStateActive = 0x1;
inline constexpr uint32_t kDeviceStateDisabled = 0x2;
inline constexpr uint32_t kDeviceStateNotPresent = 0x4;
inline constexpr uint32_t kDeviceStateUnplugged = 0x8;

// Any role (console, multimedia, communications) of the client's own flow; the new id is
// not looked at, so a change to the same device signals too.
bool SignalsDefaultDeviceChanged(DataFlow client_flow, DataFlow flow, uint32_t role);
// The opened device (exact, case-sensitive id) disabled, gone or unplugged.
bool SignalsDeviceStateChanged(std::u16string_view device_id, const char16_t* id,
                               uint32_t new_state);
bool SignalsDeviceRemoved(std::u16string_view device_id, const char16_t* id);

}  // namespace loopcap
