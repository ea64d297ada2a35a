// Opening and closing the audio endpoint of one capture connection, and the preflight that
// opens it once before recording to find out early whether capture can begin at all.
#pragma once

#include <memory>

#include "diag/diagnostic.h"
#include "ports/endpoint_port.h"

namespace loopcap {

// The objects of one connection and which of them activation acquired, so that release
// frees exactly those, in a fixed order.
struct EndpointContext {
  std::unique_ptr<EndpointConnection> connection;
  bool has_enumerator = false;
  bool has_device_change_event = false;
  bool has_device = false;
  bool has_notification_client = false;
  bool has_audio_client = false;
  bool has_mix_format = false;
  bool has_capture_client = false;
  bool has_audio_event = false;
  MixFormat mix_format;
  uint16_t block_align = 0;
};

DataFlow FlowOf(CaptureSource source);
uint32_t StreamFlagsOf(CaptureSource source);

// Runs the activation steps in order; the record of the first failing step, or code none.
// A failed activation leaves what it acquired in the context for ReleaseEndpoint.
DiagnosticError ActivateEndpoint(CaptureSource source, EndpointContext& context, bool start);

// Releases everything present, in order; safe on an empty or partly filled context.
void ReleaseEndpoint(EndpointContext& context);

DiagnosticError PreflightEndpoint(CaptureSource source, AudioPlatform& platform);

}  // namespace loopcap
