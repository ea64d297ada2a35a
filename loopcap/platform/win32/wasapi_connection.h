#pragma once

#include <memory>

#include "ports/endpoint_port.h"

namespace loopcap::win32 {

// The Core Audio objects of one connection (WASAPI shared mode, event driven).
std::unique_ptr<EndpointConnection> NewWasapiConnection();

}  // namespace loopcap::win32
