#include "capture/resampler_stage.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "diag/classify.h"

namespace loopcap {
namespace {

// Scripts the transform: any named step can fail with an HRESULT on its Nth call, and
// ProcessOutput plays a list of chunks before it asks for more input. It counts the
// samples alive so a test can see that every path releases what it created.
class FakeTransform final : public ResamplerTransform {
 public:
  struct Shared {
    std::vector<std::string> calls;
    std::map<std::string, std::pair<int, uint32_t>> failures;  // step -> (call number, hr)
    std::map<std::string, int> counts;
    std::deque<std::vector<int16_t>> chunks;  // what ProcessOutput yields, in order
    std::vector<uint32_t> output_buffer_sizes;
    std::vector<AudioMediaType> types;
    OutputStreamInfo info{0, 0, 0};
    int live_input = 0;
    int live_output = 0;
    int releases = 0;
    bool null_lock = false;
  };
  explicit FakeTransform(Shared& shared) : s_(shared) {}

  uint32_t CoCreateInstance() override { return Step("CoCreateInstance"); }
  uint32_t SetInputType(const AudioMediaType& type) override {
    s_.types.push_back(type);
    return Step("SetInputType");
  }
  void SetFinalRate(uint32_t rate) override {
    s_.calls.push_back("SetFinalRate " + std::to_string(rate));
  }
  uint32_t SetOutputType(const AudioMediaType& type) override {
    s_.types.push_back(type);
    return Step("SetOutputType");
  }
  uint32_t GetOutputStreamInfo(OutputStreamInfo* info) override {
    *info = s_.info;
    return Step("GetOutputStreamInfo");
  }
  uint32_t ProcessMessage(TransformMessage message, uintptr_t) override {
    static const char* kNames[] = {"Flush", "Drain", "BeginStreaming", "StartOfStream"};
    return Step(std::string("ProcessMessage.") + kNames[static_cast<int>(message)]);
  }
  uint32_t CreateInputSample(const uint8_t*, uint32_t) override {
    ++s_.live_input;
    return Step("CreateInputSample");
  }
  uint32_t ProcessInput() override { return Step("ProcessInput"); }
  void ReleaseInputSample() override { --s_.live_input; }
  uint32_t CreateOutputSample(uint32_t size) override {
    ++s_.live_output;
    s_.output_buffer_sizes.push_back(size);
    return Step("CreateOutputSample");
  }
  uint32_t ProcessOutput() override {
    if (const uint32_t hr = Step("ProcessOutput"); hr != 0) return hr;
    if (s_.chunks.empty()) return kMfETransformNeedMoreInput;
    current_ = std::move(s_.chunks.front());
    s_.chunks.pop_front();
    return 0;
  }
  uint32_t LockOutput(const uint8_t** data, uint32_t* length) override {
    static const int16_t kEmptyBuffer[1] = {};  // a real buffer has an address even when empty
    const int16_t* samples = current_.empty() ? kEmptyBuffer : current_.data();
    *data = s_.null_lock ? nullptr : reinterpret_cast<const uint8_t*>(samples);
    *length = static_cast<uint32_t>(current_.size() * 2);
    return Step("LockOutput");
  }
  void ReleaseOutputSample() override { --s_.live_output; }
  void Release() override { ++s_.releases; }

 private:
  uint32_t Step(const std::string& name) {
    s_.calls.push_back(name);
    const int n = ++s_.counts[name];
    const auto it = s_.failures.find(name);
    return it != s_.failures.end() && it->second.first == n ? it->second.second : 0;
  }
  Shared& s_;
  std::vector<int16_t> current_{0};
};

MixFormat StereoFloat48k() { return MixFormat{}; }

TEST(ResamplerStage, InitializeStepsAndMediaTypes) {
  FakeTransform::Shared shared;
  ResamplerStage stage(std::make_unique<FakeTransform>(shared));
  MixFormat extensible{kWaveFormatExtensible, 2, 44100, 44100 * 8, 8, 32, 24, 3, SubFormat::kPcm};
  DiagnosticCode code = DiagnosticCode::kNone;
  ASSERT_TRUE(stage.Initialize(&extensible, 48000, 16000, &code));
  EXPECT_EQ(shared.calls, (std::vector<std::string>{
                              "CoCreateInstance", "SetInputType", "SetFinalRate 16000",
                              "SetOutputType", "GetOutputStreamInfo", "ProcessMessage.Flush",
                              "ProcessMessage.BeginStreaming", "ProcessMessage.StartOfStream"}));
  const AudioMediaType& in = shared.types[0];
  EXPECT_EQ(in.subtype, MediaSubtype::kPcm);  // 24 valid bits in 32: declared as 32-bit PCM
  EXPECT_EQ(in.bits_per_sample, 32u);
  EXPECT_EQ(in.channels, 2u);
  EXPECT_EQ(in.samples_per_second, 44100u);
  EXPECT_EQ(in.block_alignment, 8u);
  EXPECT_EQ(in.avg_bytes_per_second, 44100u * 8);
  const AudioMediaType& out = shared.types[1];
  EXPECT_EQ(out.subtype, MediaSubtype::kPcm);
  EXPECT_EQ(out.channels, 1u);
  EXPECT_EQ(out.samples_per_second, 48000u);
  EXPECT_EQ(out.block_alignment, 2u);
  EXPECT_EQ(out.avg_bytes_per_second, 96000u);
  EXPECT_EQ(out.bits_per_sample, 16u);

  MixFormat float_ext = extensible;
  float_ext.sub_format = SubFormat::kIeeeFloat;
  EXPECT_EQ(MakeInputMediaType(float_ext).subtype, MediaSubtype::kFloat);
  EXPECT_EQ(MakeInputMediaType(StereoFloat48k()).subtype, MediaSubtype::kFloat);
  MixFormat pcm16{kWaveFormatPcm, 1, 16000, 32000, 2, 16};
  EXPECT_EQ(MakeInputMediaType(pcm16).subtype, MediaSubtype::kPcm);
}

TEST(ResamplerStage, InitializeFailuresReleaseAndReportResampleFailed) {
  for (const char* step :
       {"CoCreateInstance", "SetInputType", "SetOutputType", "GetOutputStreamInfo"}) {
    SCOPED_TRACE(step);
    FakeTransform::Shared shared;
    shared.failures[step] = {1, 0x80004005};
    ResamplerStage stage(std::make_unique<FakeTransform>(shared));
    const MixFormat format = StereoFloat48k();
    DiagnosticCode code = DiagnosticCode::kNone;
    EXPECT_FALSE(stage.Initialize(&format, 16000, 16000, &code));
    EXPECT_EQ(code, DiagnosticCode::kResampleFailed);
    EXPECT_EQ(shared.calls.back(), step);  // nothing after the failing step
    EXPECT_EQ(shared.releases, 1);
  }
  FakeTransform::Shared shared;
  ResamplerStage stage(std::make_unique<FakeTransform>(shared));
  DiagnosticCode code = DiagnosticCode::kNone;
  EXPECT_FALSE(stage.Initialize(nullptr, 16000, 16000, &code));
  EXPECT_EQ(code, DiagnosticCode::kResampleFailed);
  EXPECT_TRUE(shared.calls.empty() || shared.calls.back() != "CoCreateInstance");
}

TEST(ResamplerStage, MessageFailuresAreIgnored) {
  FakeTransform::Shared shared;
  shared.failures["ProcessMessage.Flush"] = {1, 0x80004001};
  shared.failures["ProcessMessage.StartOfStream"] = {1, 0x80004001};
  ResamplerStage stage(std::make_unique<FakeTransform>(shared));
  const MixFormat format = StereoFloat48k();
  DiagnosticCode code = DiagnosticCode::kNone;
  EXPECT_TRUE(stage.Initialize(&format, 16000, 16000, &code));
}

TEST(ResamplerStage, OutputBufferSizing) {
  EXPECT_EQ(OutputBufferBytes(3840, 48000, 8, 16000, 0), 352u);  // 176 samples
  EXPECT_EQ(OutputBufferBytes(3840, 48000, 8, 16000, 1000), 1000u);
  EXPECT_EQ(OutputBufferBytes(441 * 8, 44100, 8, 48000, 0), 992u);  // 496 samples
  EXPECT_EQ(OutputBufferBytes(3840, 0, 8, 16000, 0), 0u);
  EXPECT_EQ(OutputBufferBytes(3840, 0, 8, 16000, 64), 64u);
}

class StageFixture : public ::testing::Test {
 protected:
  void Init(uint32_t cb_size = 0) {
    shared_.info.size = cb_size;
    stage_ = std::make_unique<ResamplerStage>(std::make_unique<FakeTransform>(shared_));
    const MixFormat format = StereoFloat48k();
    DiagnosticCode code = DiagnosticCode::kNone;
    ASSERT_TRUE(stage_->Initialize(&format, 16000, 16000, &code));
    shared_.calls.clear();
  }
  ResampledChunkConsumer Collect() {
    return [this](const int16_t* samples, size_t count) {
      received_.emplace_back(samples, samples + count);
    };
  }
  FakeTransform::Shared shared_;
  std::unique_ptr<ResamplerStage> stage_;
  std::vector<std::vector<int16_t>> received_;
  std::vector<uint8_t> packet_ = std::vector<uint8_t>(3840);
};

TEST_F(StageFixture, ProcessRunsTheOutputLoopUntilMoreInputIsNeeded) {
  Init();
  shared_.chunks = {{1, 2, 3}, {}, {4}};
  EXPECT_EQ(stage_->Process(packet_.data(), 3840, Collect()), DiagnosticCode::kNone);
  EXPECT_EQ(received_, (std::vector<std::vector<int16_t>>{{1, 2, 3}, {4}}));  // empty skipped
  EXPECT_EQ(shared_.output_buffer_sizes, (std::vector<uint32_t>(4, 352)));
  EXPECT_EQ(shared_.live_input, 0);
  EXPECT_EQ(shared_.live_output, 0);
}

TEST_F(StageFixture, EveryFailingCallIsResampleFailedAndReleasesItsSamples) {
  const struct {
    const char* step;
    int call;
    size_t chunks_delivered;
  } cases[] = {
      {"CreateInputSample", 1, 0}, {"ProcessInput", 1, 0}, {"CreateOutputSample", 1, 0},
      {"ProcessOutput", 1, 0},     {"LockOutput", 1, 0},   {"CreateOutputSample", 2, 1},
      {"ProcessOutput", 2, 1},     {"LockOutput", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.step << " #" << c.call);
    shared_ = {};
    received_.clear();
    Init();
    shared_.counts.clear();
    shared_.failures[c.step] = {c.call, 0x8000FFFF};
    shared_.chunks = {{7}, {8}};
    EXPECT_EQ(stage_->Process(packet_.data(), 3840, Collect()), DiagnosticCode::kResampleFailed);
    EXPECT_EQ(received_.size(), c.chunks_delivered);  // what came before stays delivered
    EXPECT_EQ(shared_.live_input, 0);
    EXPECT_EQ(shared_.live_output, 0);
  }
}

TEST_F(StageFixture, NullLockedBufferFails) {
  Init();
  shared_.chunks = {{1}};
  shared_.null_lock = true;
  EXPECT_EQ(stage_->Process(packet_.data(), 3840, Collect()), DiagnosticCode::kResampleFailed);
  EXPECT_EQ(shared_.live_output, 0);
}

TEST_F(StageFixture, DrainSendsTheMessageAndUsesTheStreamInfoSize) {
  Init(0);
  shared_.chunks = {{5, 6}};
  shared_.failures["ProcessMessage.Drain"] = {1, 0x80004005};  // ignored
  EXPECT_EQ(stage_->Drain(Collect()), DiagnosticCode::kNone);
  EXPECT_EQ(shared_.calls.front(), "ProcessMessage.Drain");
  EXPECT_EQ(shared_.output_buffer_sizes, (std::vector<uint32_t>{4096, 4096}));
  EXPECT_EQ(received_, (std::vector<std::vector<int16_t>>{{5, 6}}));

  shared_ = {};
  Init(640);
  EXPECT_EQ(stage_->Drain(Collect()), DiagnosticCode::kNone);
  EXPECT_EQ(shared_.output_buffer_sizes, (std::vector<uint32_t>{640}));
}

TEST_F(StageFixture, ReleaseDropsTheTransformOnceAndStopsTheStage) {
  Init();
  stage_->Release();
  stage_->Release();
  EXPECT_EQ(shared_.releases, 1);
  EXPECT_EQ(stage_->Process(packet_.data(), 3840, Collect()), DiagnosticCode::kResampleFailed);
  stage_.reset();
  EXPECT_EQ(shared_.releases, 1);
}

}  // namespace
}  // namespace loopcap
