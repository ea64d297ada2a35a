// Media Foundation's audio resampler DSP as the resampler transform.
//
// Why the DSP: it down-mixes any channel layout, converts any PCM or float sample format
// and changes the rate in one transform that ships with Windows. The stage drives it one
// packet at a time with samples it creates itself; the DSP keeps its own reference to an
// input sample, so ours is released right after ProcessInput. Media Foundation must have
// been started (MFStartup) on the process before the first transform is created.
#include <windows.h>
// clang-format off
#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <wmcodecdsp.h>
// clang-format on

#include <cstring>
#include <memory>

#include "ports/resampler_port.h"

namespace loopcap {
namespace {

template <typename T>
void SafeRelease(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

uint32_t Hr(HRESULT hr) { return static_cast<uint32_t>(hr); }

MFT_MESSAGE_TYPE ToMessageType(TransformMessage message) {
  switch (message) {
    case TransformMessage::kCommandFlush:
      return MFT_MESSAGE_COMMAND_FLUSH;
    case TransformMessage::kCommandDrain:
      return MFT_MESSAGE_COMMAND_DRAIN;
    case TransformMessage::kNotifyBeginStreaming:
      return MFT_MESSAGE_NOTIFY_BEGIN_STREAMING;
    case TransformMessage::kNotifyStartOfStream:
      return MFT_MESSAGE_NOTIFY_START_OF_STREAM;
  }
  return MFT_MESSAGE_COMMAND_FLUSH;
}

// MFCreateMediaType and the attributes in their fixed order; the first failure wins.
HRESULT MakeMediaType(const AudioMediaType& type, IMFMediaType** out) {
  IMFMediaType* media_type = nullptr;
  HRESULT hr = MFCreateMediaType(&media_type);
  if (FAILED(hr)) return hr;
  const GUID& subtype =
      type.subtype == MediaSubtype::kFloat ? MFAudioFormat_Float : MFAudioFormat_PCM;
  if (SUCCEEDED(hr)) hr = media_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  if (SUCCEEDED(hr)) hr = media_type->SetGUID(MF_MT_SUBTYPE, subtype);
  if (SUCCEEDED(hr)) hr = media_type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, type.channels);
  if (SUCCEEDED(hr)) {
    hr = media_type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, type.samples_per_second);
  }
  if (SUCCEEDED(hr)) hr = media_type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, type.block_alignment);
  if (SUCCEEDED(hr)) {
    hr = media_type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, type.avg_bytes_per_second);
  }
  if (SUCCEEDED(hr)) hr = media_type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, type.bits_per_sample);
  if (SUCCEEDED(hr)) {
    hr = media_type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, type.all_samples_independent);
  }
  if (FAILED(hr)) {
    media_type->Release();
    return hr;
  }
  *out = media_type;
  return S_OK;
}

class MediaFoundationResampler final : public ResamplerTransform {
 public:
  ~MediaFoundationResampler() override {
    ReleaseInputSample();
    ReleaseOutputSample();
    Release();
  }

  uint32_t CoCreateInstance() override {
    return Hr(::CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IMFTransform, reinterpret_cast<void**>(&transform_)));
  }

  uint32_t SetInputType(const AudioMediaType& type) override { return SetType(type, true); }
  uint32_t SetOutputType(const AudioMediaType& type) override { return SetType(type, false); }

  uint32_t GetOutputStreamInfo(OutputStreamInfo* info) override {
    MFT_OUTPUT_STREAM_INFO stream_info{};
    const HRESULT hr = transform_->GetOutputStreamInfo(0, &stream_info);
    if (SUCCEEDED(hr)) {
      *info = OutputStreamInfo{stream_info.dwFlags, stream_info.cbSize, stream_info.cbAlignment};
    }
    return Hr(hr);
  }

  uint32_t ProcessMessage(TransformMessage message, uintptr_t param) override {
    return Hr(transform_->ProcessMessage(ToMessageType(message), param));
  }

  uint32_t CreateInputSample(const uint8_t* data, uint32_t size) override {
    HRESULT hr = MFCreateSample(&input_sample_);
    if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(size, &input_buffer_);
    BYTE* bytes = nullptr;
    if (SUCCEEDED(hr)) hr = input_buffer_->Lock(&bytes, nullptr, nullptr);
    if (SUCCEEDED(hr) && bytes == nullptr) hr = E_POINTER;
    if (FAILED(hr)) return Hr(hr);
    std::memcpy(bytes, data, size);
    (void)input_buffer_->Unlock();
    (void)input_buffer_->SetCurrentLength(size);
    return Hr(input_sample_->AddBuffer(input_buffer_));
  }

  uint32_t ProcessInput() override { return Hr(transform_->ProcessInput(0, input_sample_, 0)); }

  void ReleaseInputSample() override {
    SafeRelease(input_buffer_);
    SafeRelease(input_sample_);
  }

  uint32_t CreateOutputSample(uint32_t buffer_size) override {
    HRESULT hr = MFCreateSample(&output_sample_);
    if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(buffer_size, &output_buffer_);
    if (SUCCEEDED(hr)) hr = output_sample_->AddBuffer(output_buffer_);
    return Hr(hr);
  }

  uint32_t ProcessOutput() override {
    MFT_OUTPUT_DATA_BUFFER buffer{0, output_sample_, 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &buffer, &status);
    SafeRelease(buffer.pEvents);
    return Hr(hr);
  }

  uint32_t LockOutput(const uint8_t** data, uint32_t* length) override {
    BYTE* bytes = nullptr;
    DWORD current = 0;
    const HRESULT hr = output_buffer_->Lock(&bytes, nullptr, &current);
    if (SUCCEEDED(hr)) {
      output_locked_ = true;
      *data = bytes;
      *length = current;
    }
    return Hr(hr);
  }

  void ReleaseOutputSample() override {
    if (output_locked_) (void)output_buffer_->Unlock();
    output_locked_ = false;
    SafeRelease(output_buffer_);
    SafeRelease(output_sample_);
  }

  void Release() override { SafeRelease(transform_); }

 private:
  uint32_t SetType(const AudioMediaType& type, bool input) {
    IMFMediaType* media_type = nullptr;
    HRESULT hr = MakeMediaType(type, &media_type);
    if (FAILED(hr)) return Hr(hr);
    hr = input ? transform_->SetInputType(0, media_type, 0)
               : transform_->SetOutputType(0, media_type, 0);
    media_type->Release();
    return Hr(hr);
  }

  IMFTransform* transform_ = nullptr;
  IMFSample* input_sample_ = nullptr;
  IMFMediaBuffer* input_buffer_ = nullptr;
  IMFSample* output_sample_ = nullptr;
  IMFMediaBuffer* output_buffer_ = nullptr;
  bool output_locked_ = false;
};

}  // namespace

std::unique_ptr<ResamplerTransform> CreatePlatformResamplerTransform() {
  return std::make_unique<MediaFoundationResampler>();
}

}  // namespace loopcap
