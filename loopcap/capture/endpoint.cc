#include "capture/endpoint.h"

#include "diag/audio_backend.h"
#include "diag/classify.h"

namespace loopcap {
namespace {

DiagnosticError Classify(uint32_t status, CaptureSource source, ErrorStage stage, const char* op) {
  return PlatformBackend().classify(status, source, stage, op);
}

DiagnosticError Make(CaptureSource source, ErrorStage stage, const char* op) {
  return MakeDiagnosticError(DiagnosticCode::kCaptureFailed, {source, true}, stage, op);
}

}  // namespace

DataFlow FlowOf(CaptureSource source) {
  return source == CaptureSource::kSystem ? DataFlow::kRender : DataFlow::kCapture;
}

uint32_t StreamFlagsOf(CaptureSource source) {
  return source == CaptureSource::kSystem ? kStreamFlagsLoopback | kStreamFlagsEventCallback
                                          : kStreamFlagsEventCallback;
}

DiagnosticError ActivateEndpoint(CaptureSource source, EndpointContext& context, bool start) {
  EndpointConnection& c = *context.connection;
  const AudioBackend& backend = PlatformBackend();
  const EndpointOperationNames& op = backend.operations;
  const auto ok = backend.succeeded;
  const DataFlow flow = FlowOf(source);
  uint32_t hr = c.CoCreateInstance();
  if (!ok(hr)) return Classify(hr, source, ErrorStage::kDeviceOpen, op.create_enumerator);
  context.has_enumerator = true;

  if (!c.CreateDeviceChangeEvent())
    return Make(source, ErrorStage::kStart, "CreateDeviceChangeEvent");
  context.has_device_change_event = true;

  hr = c.GetDefaultAudioEndpoint(flow);
  if (!ok(hr)) {
    return Classify(hr, source, ErrorStage::kDeviceOpen, op.default_endpoint);
  }
  context.has_device = true;

  bool id_is_null = false;
  hr = c.GetId(&id_is_null);
  // A null id with a success code still fails the step, reported with that success code.
  if (!ok(hr) || id_is_null) return Classify(hr, source, ErrorStage::kDeviceOpen, op.get_id);

  // The client exists (and is the context's to release) even if registration fails.
  context.has_notification_client = true;
  hr = c.RegisterEndpointNotificationCallback(flow);
  if (!ok(hr)) {
    return Classify(hr, source, ErrorStage::kStart, op.register_notification);
  }

  hr = c.Activate();
  if (!ok(hr)) return Classify(hr, source, ErrorStage::kDeviceOpen, op.activate);
  context.has_audio_client = true;

  bool format_is_null = false;
  hr = c.GetMixFormat(&context.mix_format, &format_is_null);
  if (!ok(hr) || format_is_null) {
    return Classify(hr, source, ErrorStage::kFormat, op.mix_format);
  }
  context.has_mix_format = true;
  context.block_align = context.mix_format.block_align;

  hr = c.Initialize(StreamFlagsOf(source), kEndpointBufferDuration100ns);
  if (!ok(hr)) return Classify(hr, source, ErrorStage::kStart, op.initialize);

  hr = c.GetService();
  if (!ok(hr)) return Classify(hr, source, ErrorStage::kStart, op.get_service);
  context.has_capture_client = true;

  if (!c.CreateAudioEvent()) return Make(source, ErrorStage::kStart, "CreateAudioEvent");
  context.has_audio_event = true;

  hr = c.SetEventHandle();
  if (!ok(hr)) return Classify(hr, source, ErrorStage::kStart, op.set_event_handle);

  if (start) {
    hr = c.Start();
    if (!ok(hr)) return Classify(hr, source, ErrorStage::kStart, op.start);
  }
  return MakeDiagnosticError(DiagnosticCode::kNone, {source, true},
                             start ? ErrorStage::kStart : ErrorStage::kPreflight, nullptr);
}

void ReleaseEndpoint(EndpointContext& context) {
  if (!context.connection) return;
  EndpointConnection& c = *context.connection;
  if (context.has_audio_client) c.Stop();
  if (context.has_enumerator && context.has_notification_client) {
    c.UnregisterEndpointNotificationCallback();
  }
  if (context.has_notification_client) c.ReleaseNotificationClient();
  if (context.has_audio_event) c.CloseAudioEvent();
  if (context.has_device_change_event) c.CloseDeviceChangeEvent();
  if (context.has_mix_format) c.FreeMixFormat();
  if (context.has_capture_client) c.ReleaseCaptureClient();
  if (context.has_audio_client) c.ReleaseAudioClient();
  if (context.has_device) c.ReleaseDevice();
  if (context.has_enumerator) c.ReleaseEnumerator();
  context = EndpointContext{};
}

DiagnosticError PreflightEndpoint(CaptureSource source, AudioPlatform& platform) {
  const uint32_t com = platform.CoInitializeEx();
  if (!Succeeded(com) && com != kRpcEChangedMode) {
    return ClassifyHresult(com, source, ErrorStage::kPreflight, "CoInitializeEx");
  }
  EndpointContext context;
  context.connection = platform.NewConnection();
  const DiagnosticError record = ActivateEndpoint(source, context, /*start=*/false);
  ReleaseEndpoint(context);
  if (Succeeded(com)) platform.CoUninitialize();
  return record;
}

}  // namespace loopcap
