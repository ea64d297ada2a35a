// How one platform's audio calls speak: which of its status codes mean success, how a code
// becomes loopcap's vocabulary, and the names of the calls that stand behind each step of
// a connection. The core runs the same steps on every platform and takes every name and
// every meaning from here, so a status line never names a call or an error that did not
// happen on the platform it runs on.
#pragma once

#include <cstdint>

#include "diag/diagnostic.h"

namespace loopcap {

// The platform call behind each step of opening, reading and watching an endpoint.
struct EndpointOperationNames {
  const char* create_enumerator;
  const char* default_endpoint;
  const char* get_id;
  const char* register_notification;
  const char* activate;
  const char* mix_format;
  const char* initialize;
  const char* get_service;
  const char* set_event_handle;
  const char* start;
  const char* wait;
  const char* next_packet_size;
  const char* get_buffer;
  const char* release_buffer;
};

// Texts of the lines that name the backend.
struct BackendMessages {
  const char* reconnect_attempt;
  const char* reconnect_recovered;
  const char* reconnect_failed;
  const char* service_unavailable;
};

struct AudioBackend {
  BackendKind kind;
  bool (*succeeded)(uint32_t status);
  // The one mapping of this platform's status codes to loopcap's vocabulary.
  DiagnosticError (*classify)(uint32_t status, CaptureSource source, ErrorStage stage,
                              const char* operation);
  // The status a read reports when no packet is waiting, if the platform has one.
  bool has_buffer_empty_status;
  uint32_t buffer_empty_status;
  // What a connection ends with when the device under it changed or went away.
  DiagnosticError (*device_change)(CaptureSource source);
  EndpointOperationNames operations;
  BackendMessages messages;
};

// Windows Core Audio: HRESULTs.
const AudioBackend& WasapiBackend();
// PulseAudio's client library (also PipeWire through pipewire-pulse): PA_ERR_* numbers.
const AudioBackend& PulseAudioBackend();

// The backend whose name every record of this process carries unless it names another
// (the echo canceller's records do). Set once at start, before any thread exists.
void SetPlatformBackend(const AudioBackend& backend);
const AudioBackend& PlatformBackend();

}  // namespace loopcap
