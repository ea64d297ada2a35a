// Converts every packet of an endpoint, in its mix format, to mono s16 at the capture
// thread's rate (16 kHz plain, 48 kHz for echo cancellation). Down-mixing, sample format
// and rate conversion are the platform transform's job; this stage builds the media types,
// feeds one packet at a time, sizes the output buffers and hands every output chunk on.
// Every failure is RESAMPLE_FAILED; the caller names the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "diag/diagnostic.h"
#include "ports/mix_format.h"
#include "ports/resampler_port.h"

namespace loopcap {

// Receives each non-empty output chunk; the samples are valid only during the call.
using ResampledChunkConsumer = std::function<void(const int16_t* samples, size_t count)>;

AudioMediaType MakeInputMediaType(const MixFormat& format);
AudioMediaType MakeOutputMediaType(uint32_t rate);

// Bytes of the output buffer for an input packet of byte_count bytes.
uint32_t OutputBufferBytes(uint32_t byte_count, uint32_t input_rate, uint16_t input_block_align,
                           uint32_t output_rate, uint32_t min_size);

inline constexpr uint32_t kDrainBufferBytes = 4096;

class ResamplerStage {
 public:
  explicit ResamplerStage(std::unique_ptr<ResamplerTransform> transform);
  ~ResamplerStage();
  ResamplerStage(const ResamplerStage&) = delete;
  ResamplerStage& operator=(const ResamplerStage&) = delete;

  // ResamplerInitialize. final_rate: the rate the output goes on to (output_rate when it
  // goes on as it is). On failure failure_code is RESAMPLE_FAILED, the transform is
  // released, and false is returned.
  bool Initialize(const MixFormat* mix_format, uint32_t output_rate, uint32_t final_rate,
                  DiagnosticCode* failure_code);
  // ResamplerProcess: one captured packet. kNone on success.
  DiagnosticCode Process(const uint8_t* data, uint32_t byte_count,
                         const ResampledChunkConsumer& consumer);
  // ResamplerDrain: what the transform held back, when capture stops.
  DiagnosticCode Drain(const ResampledChunkConsumer& consumer);
  void Release();

  bool initialized() const { return initialized_; }
  // During a consumer call: when the chunk's first sample was captured, relative to the
  // first sample of the packet being processed. Negative when the transform holds audio
  // back; 0 for every chunk of a packet when the transform cannot say how much it holds.
  // While draining: relative to the first sample of the last packet when the transform
  // says how much it held, else relative to the sample after the last one handed out.
  int64_t chunk_offset_ns() const { return chunk_offset_ns_; }
  bool knows_latency() const { return knows_latency_; }
  uint32_t output_rate() const { return output_rate_; }

 private:
  DiagnosticCode RunOutputLoop(uint32_t buffer_bytes, const ResampledChunkConsumer& consumer);

  std::unique_ptr<ResamplerTransform> transform_;
  bool initialized_ = false;
  uint32_t input_rate_ = 0;
  uint16_t input_block_align_ = 0;
  uint32_t output_rate_ = 0;
  uint16_t output_block_align_ = 2;
  OutputStreamInfo output_info_;
  // Where the next output sample lies, in ns after the first sample of the last packet.
  double next_output_offset_ns_ = 0;
  bool knows_latency_ = false;
  bool places_chunks_ = false;  // chunk offsets follow from the output so far
  int64_t chunk_offset_ns_ = 0;
};

}  // namespace loopcap
