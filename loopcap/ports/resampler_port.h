// The audio resampler transform, one method per step the resampler stage takes. On
// Windows it is Media Foundation's audio resampler DSP used as an IMFTransform; on Linux
// an equivalent on libsoxr. Every method answers with an HRESULT.
#pragma once

#include <cstdint>
#include <memory>

#include "ports/mix_format.h"

namespace loopcap {

enum class MediaSubtype : uint8_t { kPcm, kFloat };

// The attributes of an audio media type, set in this order: major type audio, subtype,
// channels, samples per second, block alignment, average bytes per second, bits per
// sample, all samples independent.
struct AudioMediaType {
  MediaSubtype subtype = MediaSubtype::kPcm;
  uint32_t channels = 1;
  uint32_t samples_per_second = 16000;
  uint32_t block_alignment = 2;
  uint32_t avg_bytes_per_second = 32000;
  uint32_t bits_per_sample = 16;
  uint32_t all_samples_independent = 1;
};

// MFT_OUTPUT_STREAM_INFO.
struct OutputStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;  // cbSize: the smallest output buffer the transform accepts
  uint32_t alignment = 0;
};

enum class TransformMessage : uint8_t {
  kCommandFlush,          // MFT_MESSAGE_COMMAND_FLUSH
  kCommandDrain,          // MFT_MESSAGE_COMMAND_DRAIN
  kNotifyBeginStreaming,  // MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
  kNotifyStartOfStream,   // MFT_MESSAGE_NOTIFY_START_OF_STREAM
};

class ResamplerTransform {
 public:
  virtual ~ResamplerTransform() = default;
  // CoCreateInstance(CLSID_CResamplerMediaObject, CLSCTX_INPROC_SERVER, IID_IMFTransform).
  virtual uint32_t CoCreateInstance() = 0;
  // MFCreateMediaType, the attributes in order, IMFTransform::SetInputType(0, type, 0); the
  // type is released whatever happens.
  virtual uint32_t SetInputType(const AudioMediaType& type) = 0;
  // Told before SetOutputType: the rate the output goes on to. A later stage converts the
  // output to that rate (the echo-cancelled session's 48 to 16 kHz), so only the band it
  // keeps must come out clean, and a transform may convert with a shorter filter. Not a call
  // of Media Foundation's: its DSP converts the whole band, and its adapter keeps this default.
  virtual void SetFinalRate(uint32_t rate) { (void)rate; }
  virtual uint32_t SetOutputType(const AudioMediaType& type) = 0;
  virtual uint32_t GetOutputStreamInfo(OutputStreamInfo* info) = 0;
  virtual uint32_t ProcessMessage(TransformMessage message, uintptr_t param) = 0;

  // MFCreateSample, MFCreateMemoryBuffer(size), Lock, copy, Unlock, SetCurrentLength,
  // AddBuffer. The sample is kept until ReleaseInputSample.
  virtual uint32_t CreateInputSample(const uint8_t* data, uint32_t size) = 0;
  // IMFTransform::ProcessInput(0, sample, 0).
  virtual uint32_t ProcessInput() = 0;
  virtual void ReleaseInputSample() = 0;

  // MFCreateSample, MFCreateMemoryBuffer(buffer_size), AddBuffer: a sample to receive output.
  virtual uint32_t CreateOutputSample(uint32_t buffer_size) = 0;
  // IMFTransform::ProcessOutput(0, 1, {0, sample, 0, null}, &status);
  // MF_E_TRANSFORM_NEED_MORE_INPUT when the transform has nothing more to give.
  virtual uint32_t ProcessOutput() = 0;
  // IMFMediaBuffer::Lock on the output buffer: its data and current length in bytes.
  virtual uint32_t LockOutput(const uint8_t** data, uint32_t* length) = 0;
  // Unlock if locked, then release the output buffer and sample.
  virtual void ReleaseOutputSample() = 0;

  // Drops the transform.
  virtual void Release() = 0;

  // The output, in samples, that the input given so far still owes: what the transform
  // holds back in its filter plus what ProcessOutput has not handed out yet. False when
  // the platform cannot say (Media Foundation's resampler does not).
  virtual bool GetOutputLatency(double* samples) const {
    (void)samples;
    return false;
  }
};

// Makes the platform's transform for one resampler stage.
std::unique_ptr<ResamplerTransform> CreatePlatformResamplerTransform();

}  // namespace loopcap
