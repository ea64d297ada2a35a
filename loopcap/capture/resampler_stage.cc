#include "capture/resampler_stage.h"

#include <algorithm>
#include <cmath>

#include "diag/classify.h"

namespace loopcap {
namespace {

bool Failed(uint32_t hresult) { return (hresult & 0x80000000u) != 0; }

constexpr uint32_t kHeldBackFrames = 16;  // room for samples held back from earlier packets

}  // namespace

AudioMediaType MakeInputMediaType(const MixFormat& format) {
  AudioMediaType type;
  type.subtype = IsFloatFormat(format) ? MediaSubtype::kFloat : MediaSubtype::kPcm;
  type.channels = format.channels;
  type.samples_per_second = format.samples_per_sec;
  type.block_alignment = format.block_align;
  type.avg_bytes_per_second = format.avg_bytes_per_sec;
  type.bits_per_sample = format.bits_per_sample;  // the container size for extensible formats
  type.all_samples_independent = 1;
  return type;
}

AudioMediaType MakeOutputMediaType(uint32_t rate) {
  return AudioMediaType{MediaSubtype::kPcm, 1, rate, 2, rate * 2, 16, 1};
}

uint32_t OutputBufferBytes(uint32_t byte_count, uint32_t input_rate, uint16_t input_block_align,
                           uint32_t output_rate, uint32_t min_size) {
  const uint64_t input_frames = input_block_align != 0 ? byte_count / input_block_align : 0;
  const uint64_t output_frames =
      input_rate != 0 ? uint64_t{output_rate} * input_frames / input_rate + kHeldBackFrames : 0;
  const uint64_t bytes = std::max<uint64_t>(2 * output_frames, min_size);
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

ResamplerStage::ResamplerStage(std::unique_ptr<ResamplerTransform> transform)
    : transform_(std::move(transform)) {}

ResamplerStage::~ResamplerStage() { Release(); }

bool ResamplerStage::Initialize(const MixFormat* mix_format, uint32_t output_rate,
                                uint32_t final_rate, DiagnosticCode* failure_code) {
  const auto fail = [&] {
    if (transform_) transform_->Release();
    *failure_code = DiagnosticCode::kResampleFailed;
    return false;
  };
  if (mix_format == nullptr || !transform_) return fail();
  if (Failed(transform_->CoCreateInstance())) return fail();
  if (Failed(transform_->SetInputType(MakeInputMediaType(*mix_format)))) return fail();
  transform_->SetFinalRate(final_rate);
  if (Failed(transform_->SetOutputType(MakeOutputMediaType(output_rate)))) return fail();
  OutputStreamInfo info;
  if (Failed(transform_->GetOutputStreamInfo(&info))) return fail();

  input_rate_ = mix_format->samples_per_sec;
  input_block_align_ = mix_format->block_align;
  output_rate_ = output_rate;
  output_block_align_ = 2;
  output_info_ = info;
  initialized_ = true;
  // Their results do not matter: a transform that needs none of them still works.
  (void)transform_->ProcessMessage(TransformMessage::kCommandFlush, 0);
  (void)transform_->ProcessMessage(TransformMessage::kNotifyBeginStreaming, 0);
  (void)transform_->ProcessMessage(TransformMessage::kNotifyStartOfStream, 0);
  return true;
}

DiagnosticCode ResamplerStage::Process(const uint8_t* data, uint32_t byte_count,
                                       const ResampledChunkConsumer& consumer) {
  if (!initialized_) return DiagnosticCode::kResampleFailed;
  if (Failed(transform_->CreateInputSample(data, byte_count))) {
    transform_->ReleaseInputSample();
    return DiagnosticCode::kResampleFailed;
  }
  const uint32_t input_result = transform_->ProcessInput();
  transform_->ReleaseInputSample();  // the transform holds its own reference
  if (Failed(input_result)) return DiagnosticCode::kResampleFailed;
  // The packet's last sample ends input_ns after its first; the output still owed ends
  // there too, so the first of it began latency before that.
  double latency = 0;
  knows_latency_ = transform_->GetOutputLatency(&latency);
  places_chunks_ = knows_latency_;
  if (knows_latency_) {
    const double input_ns = 1e9 * (byte_count / input_block_align_) / input_rate_;
    next_output_offset_ns_ = input_ns - 1e9 * latency / output_rate_;
  }
  return RunOutputLoop(OutputBufferBytes(byte_count, input_rate_, input_block_align_, output_rate_,
                                         output_info_.size),
                       consumer);
}

DiagnosticCode ResamplerStage::Drain(const ResampledChunkConsumer& consumer) {
  if (!initialized_) return DiagnosticCode::kResampleFailed;
  (void)transform_->ProcessMessage(TransformMessage::kCommandDrain, 0);
  if (!knows_latency_) next_output_offset_ns_ = 0;
  places_chunks_ = true;
  return RunOutputLoop(output_info_.size != 0 ? output_info_.size : kDrainBufferBytes, consumer);
}

DiagnosticCode ResamplerStage::RunOutputLoop(uint32_t buffer_bytes,
                                             const ResampledChunkConsumer& consumer) {
  for (;;) {
    if (Failed(transform_->CreateOutputSample(buffer_bytes))) {
      transform_->ReleaseOutputSample();
      return DiagnosticCode::kResampleFailed;
    }
    const uint32_t result = transform_->ProcessOutput();
    if (result == kMfETransformNeedMoreInput) {
      transform_->ReleaseOutputSample();
      return DiagnosticCode::kNone;
    }
    if (Failed(result)) {
      transform_->ReleaseOutputSample();
      return DiagnosticCode::kResampleFailed;
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (Failed(transform_->LockOutput(&bytes, &length)) || bytes == nullptr) {
      transform_->ReleaseOutputSample();
      return DiagnosticCode::kResampleFailed;
    }
    if (length != 0) {
      const uint32_t count = length / output_block_align_;
      chunk_offset_ns_ = places_chunks_ ? std::llround(next_output_offset_ns_) : 0;
      next_output_offset_ns_ += 1e9 * count / output_rate_;
      // The transform writes s16 samples into a buffer it allocated suitably aligned.
      consumer(reinterpret_cast<const int16_t*>(bytes), count);
    }
    transform_->ReleaseOutputSample();
  }
}

void ResamplerStage::Release() {
  if (initialized_ && transform_) transform_->Release();
  initialized_ = false;
}

}  // namespace loopcap
