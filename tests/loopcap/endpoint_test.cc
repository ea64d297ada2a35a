#include "capture/endpoint.h"

#include <gtest/gtest.h>

#include "capture/device_notification.h"
#include "fake_audio.h"

namespace loopcap {
namespace {

using testing::ConnectionScript;
using testing::FakeAudioPlatform;
using testing::FakeClock;

const std::vector<std::string> kReleaseSteps = {"Stop",
                                                "Unregister",
                                                "ReleaseNotificationClient",
                                                "CloseAudioEvent",
                                                "CloseDeviceChangeEvent",
                                                "FreeMixFormat",
                                                "ReleaseCaptureClient",
                                                "ReleaseAudioClient",
                                                "ReleaseDevice",
                                                "ReleaseEnumerator"};

std::vector<std::string> Strip(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.substr(call.find(' ') + 1));
  return out;
}

struct StepCase {
  const char* step;
  uint32_t hr;
  ErrorStage stage;
  const char* operation;
  // What was acquired before the failure and is released, in release order.
  std::vector<std::string> released;
};

TEST(ActivateEndpoint, EveryStepFailsWithItsRecordAndReleasesWhatExists) {
  const uint32_t kHr = 0x88890005;  // unlisted: the generic classification
  const std::vector<StepCase> cases = {
      {"CoCreateInstance", kHr, ErrorStage::kDeviceOpen, "CoCreateInstance", {}},
      {"CreateDeviceChangeEvent",
       1,
       ErrorStage::kStart,
       "CreateDeviceChangeEvent",
       {"ReleaseEnumerator"}},
      {"GetDefaultAudioEndpoint",
       kHr,
       ErrorStage::kDeviceOpen,
       "GetDefaultAudioEndpoint",
       {"CloseDeviceChangeEvent", "ReleaseEnumerator"}},
      {"GetId",
       kHr,
       ErrorStage::kDeviceOpen,
       "GetId",
       {"CloseDeviceChangeEvent", "ReleaseDevice", "ReleaseEnumerator"}},
      {"RegisterEndpointNotificationCallback",
       kHr,
       ErrorStage::kStart,
       "RegisterEndpointNotificationCallback",
       {"Unregister", "ReleaseNotificationClient", "CloseDeviceChangeEvent", "ReleaseDevice",
        "ReleaseEnumerator"}},
      {"Activate",
       kHr,
       ErrorStage::kDeviceOpen,
       "Activate",
       {"Unregister", "ReleaseNotificationClient", "CloseDeviceChangeEvent", "ReleaseDevice",
        "ReleaseEnumerator"}},
      {"GetMixFormat",
       kHr,
       ErrorStage::kFormat,
       "GetMixFormat",
       {"Stop", "Unregister", "ReleaseNotificationClient", "CloseDeviceChangeEvent",
        "ReleaseAudioClient", "ReleaseDevice", "ReleaseEnumerator"}},
      {"Initialize",
       kHr,
       ErrorStage::kStart,
       "Initialize",
       {"Stop", "Unregister", "ReleaseNotificationClient", "CloseDeviceChangeEvent",
        "FreeMixFormat", "ReleaseAudioClient", "ReleaseDevice", "ReleaseEnumerator"}},
      {"GetService",
       kHr,
       ErrorStage::kStart,
       "GetService",
       {"Stop", "Unregister", "ReleaseNotificationClient", "CloseDeviceChangeEvent",
        "FreeMixFormat", "ReleaseAudioClient", "ReleaseDevice", "ReleaseEnumerator"}},
      {"CreateAudioEvent",
       1,
       ErrorStage::kStart,
       "CreateAudioEvent",
       {"Stop", "Unregister", "ReleaseNotificationClient", "CloseDeviceChangeEvent",
        "FreeMixFormat", "ReleaseCaptureClient", "ReleaseAudioClient", "ReleaseDevice",
        "ReleaseEnumerator"}},
      {"SetEventHandle", kHr, ErrorStage::kStart, "SetEventHandle", kReleaseSteps},
      {"Start", kHr, ErrorStage::kStart, "Start", kReleaseSteps},
  };
  for (const CaptureSource source : {CaptureSource::kSystem, CaptureSource::kMic}) {
    for (const StepCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << StreamWord(source) << " " << c.step);
      FakeClock clock;
      FakeAudioPlatform platform(clock);
      ConnectionScript script;
      script.failures[c.step] = c.hr;
      platform.scripts.push_back(script);
      EndpointContext context;
      context.connection = platform.NewConnection();
      const DiagnosticError record = ActivateEndpoint(source, context, true);
      EXPECT_EQ(record.code, DiagnosticCode::kCaptureFailed);
      EXPECT_EQ(record.stage, c.stage);
      EXPECT_EQ(record.reason, ErrorReason::kBackendUnavailable);
      EXPECT_FALSE(record.recoverable);
      EXPECT_STREQ(record.operation, c.operation);
      EXPECT_EQ(record.stream.value, source);
      const bool classified = c.hr != 1;
      EXPECT_EQ(record.platform_code, classified ? c.hr : 0u);
      EXPECT_STREQ(record.platform_code_name, classified ? "HRESULT" : nullptr);
      EXPECT_EQ(Strip(platform.Calls()).back(), c.step);  // nothing after the failing step

      const size_t before = platform.Calls().size();
      ReleaseEndpoint(context);
      const auto calls = platform.Calls();
      EXPECT_EQ(Strip({calls.begin() + static_cast<ptrdiff_t>(before), calls.end()}), c.released);
      ReleaseEndpoint(context);  // a second release finds nothing to do
      EXPECT_EQ(platform.Calls().size(), calls.size());
    }
  }
}

TEST(ActivateEndpoint, ClassifiedFailuresNullResultsFlowsAndFlags) {
  FakeClock clock;
  FakeAudioPlatform platform(clock);
  {
    SCOPED_TRACE("access denied on the microphone");
    ConnectionScript script;
    script.failures["Activate"] = kEAccessDenied;
    platform.scripts.push_back(script);
    EndpointContext context;
    context.connection = platform.NewConnection();
    const DiagnosticError record = ActivateEndpoint(CaptureSource::kMic, context, true);
    EXPECT_EQ(record.code, DiagnosticCode::kMicPermissionDenied);
    EXPECT_EQ(record.stage, ErrorStage::kPermission);
    ReleaseEndpoint(context);
  }
  {
    SCOPED_TRACE("no default capture device");
    ConnectionScript script;
    script.failures["GetDefaultAudioEndpoint"] = 0x80070490;
    platform.scripts.push_back(script);
    EndpointContext context;
    context.connection = platform.NewConnection();
    const DiagnosticError record = ActivateEndpoint(CaptureSource::kMic, context, false);
    EXPECT_EQ(record.code, DiagnosticCode::kDeviceNotAvailable);
    EXPECT_EQ(record.stage, ErrorStage::kDeviceOpen);
    EXPECT_FALSE(record.recoverable);
    ReleaseEndpoint(context);
  }
  for (const bool null_id : {true, false}) {
    SCOPED_TRACE(null_id ? "null id" : "null format");
    ConnectionScript script;
    script.null_id = null_id;
    script.null_format = !null_id;
    platform.scripts.push_back(script);
    EndpointContext context;
    context.connection = platform.NewConnection();
    const DiagnosticError record = ActivateEndpoint(CaptureSource::kSystem, context, true);
    EXPECT_EQ(record.code, DiagnosticCode::kCaptureFailed);
    EXPECT_EQ(record.platform_code, 0u);  // the success code the call returned
    EXPECT_STREQ(record.operation, null_id ? "GetId" : "GetMixFormat");
    ReleaseEndpoint(context);
  }
  {
    SCOPED_TRACE("success: loopback flags, 7.1 float opens as it is");
    ConnectionScript script;
    script.format = MixFormat{kWaveFormatExtensible, 8, 48000, 48000 * 32, 32, 32, 32, 0x63F,
                              SubFormat::kIeeeFloat};
    platform.scripts.push_back(script);
    EndpointContext context;
    context.connection = platform.NewConnection();
    auto* connection = static_cast<testing::FakeConnection*>(context.connection.get());
    const DiagnosticError record = ActivateEndpoint(CaptureSource::kSystem, context, false);
    EXPECT_EQ(record.code, DiagnosticCode::kNone);
    EXPECT_EQ(record.stage, ErrorStage::kPreflight);
    EXPECT_EQ(context.block_align, 32);
    EXPECT_EQ(connection->flow_, DataFlow::kRender);
    EXPECT_EQ(connection->stream_flags_, 0x60000u);
    EXPECT_EQ(connection->buffer_duration_, 10'000'000);
    EXPECT_EQ(Strip(platform.Calls()).back(), "SetEventHandle");  // not started
    ReleaseEndpoint(context);
  }
  EXPECT_EQ(StreamFlagsOf(CaptureSource::kMic), 0x40000u);
  EXPECT_EQ(FlowOf(CaptureSource::kMic), DataFlow::kCapture);
}

TEST(PreflightEndpoint, ComHandlingAndNoStart) {
  {
    FakeClock clock;
    FakeAudioPlatform platform(clock);
    platform.co_initialize_hr = 0x80004005;
    const DiagnosticError record = PreflightEndpoint(CaptureSource::kMic, platform);
    EXPECT_STREQ(record.operation, "CoInitializeEx");
    EXPECT_EQ(record.stage, ErrorStage::kPreflight);
    EXPECT_EQ(platform.Calls(), std::vector<std::string>{"CoInitializeEx"});
  }
  for (const uint32_t com : {0u, 1u, kRpcEChangedMode}) {
    SCOPED_TRACE(com);
    FakeClock clock;
    FakeAudioPlatform platform(clock);
    platform.co_initialize_hr = com;
    const DiagnosticError record = PreflightEndpoint(CaptureSource::kSystem, platform);
    EXPECT_EQ(record.code, DiagnosticCode::kNone);
    const auto calls = Strip(platform.Calls());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ReleaseEnumerator"), 1);
    EXPECT_EQ(calls.back() == "CoUninitialize", com != kRpcEChangedMode);
  }
}

TEST(DeviceNotification, WhichNotificationsSignal) {
  const std::u16string id = u"{0.0.1.00000000}.{abc}";
  EXPECT_TRUE(SignalsDefaultDeviceChanged(DataFlow::kCapture, DataFlow::kCapture, 0));
  EXPECT_TRUE(SignalsDefaultDeviceChanged(DataFlow::kCapture, DataFlow::kCapture, 2));
  EXPECT_FALSE(SignalsDefaultDeviceChanged(DataFlow::kCapture, DataFlow::kRender, 0));
  for (const uint32_t state :
       {kDeviceStateDisabled, kDeviceStateNotPresent, kDeviceStateUnplugged}) {
    EXPECT_TRUE(SignalsDeviceStateChanged(id, u"{0.0.1.00000000}.{abc}", state));
  }
  EXPECT_FALSE(SignalsDeviceStateChanged(id, u"{0.0.1.00000000}.{abc}", kDeviceStateActive));
  EXPECT_FALSE(SignalsDeviceStateChanged(id, u"{0.0.1.00000000}.{ABC}", kDeviceStateUnplugged));
  EXPECT_FALSE(SignalsDeviceStateChanged(id, u"{0.0.1.00000000}.{abc}x", kDeviceStateUnplugged));
  EXPECT_FALSE(SignalsDeviceStateChanged(id, nullptr, kDeviceStateUnplugged));
  EXPECT_TRUE(SignalsDeviceRemoved(id, u"{0.0.1.00000000}.{abc}"));
  EXPECT_FALSE(SignalsDeviceRemoved(id, u"{0.0.1.00000000}.{abd}"));
  EXPECT_FALSE(SignalsDeviceRemoved(id, nullptr));
}

}  // namespace
}  // namespace loopcap
