// Why a transform of our own on Linux: Media Foundation does not exist here, and the
// capture engine only needs what the DSP does (down-mix, sample format, rate). A lower rate
// (48, 44.1, 96 or 88.2 kHz to 16 kHz, 96 or 88.2 to 48 kHz: what servers run at) goes
// through the minimum-phase resampler, which gives out each sample as soon as it can; so
// does 44.1 to 48 kHz where the output goes on to 16 kHz (the echo-cancelled session), which
// needs only the band 16 kHz keeps clean. The same rate passes straight through; any other
// ratio (a higher output rate kept whole, or an odd rate the resampler would need too many
// phases for) goes through libsoxr at high quality, whose output comes in blocks. This file
// does the rest around them and keeps the transform's contract: output comes out through an
// output loop that ends with MF_E_TRANSFORM_NEED_MORE_INPUT, and a drain message releases
// what the filter holds.
#include "platform/linux/soxr_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "capture/minimum_phase_resampler.h"
#include "diag/classify.h"

namespace loopcap::linux_audio {
namespace {

constexpr uint32_t kMfEInvalidMediaType = 0xC00D36B4;
constexpr uint32_t kMfENotInitialized = 0xC00D36B6;
constexpr uint32_t kSOk = 0;
constexpr unsigned kLog2DftSize = 8;

enum class SampleKind { kUnsigned8, kInt16, kInt24, kInt32, kFloat32 };

int32_t ReadInt24(const uint8_t* p) {
  const uint32_t value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  return static_cast<int32_t>(value << 8) >> 8;
}

template <typename T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <SampleKind kKind>
float SampleAt(const uint8_t* p) {
  if constexpr (kKind == SampleKind::kUnsigned8) {
    return (static_cast<float>(*p) - 128.0f) / 128.0f;
  } else if constexpr (kKind == SampleKind::kInt16) {
    return static_cast<float>(Load<int16_t>(p)) * (1.0f / 32768.0f);
  } else if constexpr (kKind == SampleKind::kInt24) {
    return static_cast<float>(ReadInt24(p)) * (1.0f / 8388608.0f);
  } else if constexpr (kKind == SampleKind::kInt32) {
    return static_cast<float>(static_cast<double>(Load<int32_t>(p)) / 2147483648.0);
  } else {
    return Load<float>(p);
  }
}

// The format is fixed per stream, so the choice is made once per packet, not per sample.
template <SampleKind kKind>
void DownMix(const uint8_t* data, size_t frames, uint32_t channels, uint32_t block_align,
             float* out) {
  constexpr size_t kBytes = kKind == SampleKind::kUnsigned8 ? 1
                            : kKind == SampleKind::kInt16   ? 2
                            : kKind == SampleKind::kInt24   ? 3
                                                            : 4;
  const float scale = 1.0f / static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    const uint8_t* frame = data + f * block_align;
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += SampleAt<kKind>(frame + c * kBytes);
    out[f] = sum * scale;
  }
}

int16_t ToInt16(float value) {
  // Clamp first: lrintf of an out-of-range value is undefined.
  const float scaled = std::clamp(value * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(std::lrintf(scaled));
}

class SoxrResamplerTransform final : public ResamplerTransform {
 public:
  ~SoxrResamplerTransform() override { Release(); }

  uint32_t CoCreateInstance() override { return kSOk; }

  uint32_t SetInputType(const AudioMediaType& type) override {
    const uint32_t bytes = type.bits_per_sample / 8;
    if (type.channels == 0 || type.samples_per_second == 0 || type.bits_per_sample % 8 != 0 ||
        type.block_alignment != type.channels * bytes) {
      return kMfEInvalidMediaType;
    }
    if (type.subtype == MediaSubtype::kFloat) {
      if (type.bits_per_sample != 32) return kMfEInvalidMediaType;
      kind_ = SampleKind::kFloat32;
    } else {
      switch (type.bits_per_sample) {
        case 8:
          kind_ = SampleKind::kUnsigned8;
          break;
        case 16:
          kind_ = SampleKind::kInt16;
          break;
        case 24:
          kind_ = SampleKind::kInt24;
          break;
        case 32:
          kind_ = SampleKind::kInt32;
          break;
        default:
          return kMfEInvalidMediaType;
      }
    }
    input_ = type;
    return kSOk;
  }

  uint32_t SetOutputType(const AudioMediaType& type) override {
    if (input_.samples_per_second == 0 || type.subtype != MediaSubtype::kPcm ||
        type.channels != 1 || type.bits_per_sample != 16 || type.samples_per_second == 0) {
      return kMfEInvalidMediaType;
    }
    Release();
    const uint32_t in_rate = input_.samples_per_second, out_rate = type.samples_per_second;
    const uint32_t final_rate = final_rate_ != 0 && final_rate_ < out_rate ? final_rate_ : out_rate;
    if (in_rate == out_rate || MinimumPhaseResampler::Handles(in_rate, out_rate, final_rate)) {
      if (in_rate != out_rate) resampler_.emplace(in_rate, out_rate, final_rate);
      ratio_ = static_cast<double>(out_rate) / in_rate;
      ready_ = true;
      return kSOk;
    }
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Minimum phase and the smallest DFT blocks keep what the filter holds back small and
    // released a little at a time; what it still holds is reported by GetOutputLatency.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = kLog2DftSize;
    runtime.log2_large_dft_size = kLog2DftSize;
    soxr_ = soxr_create(input_.samples_per_second, type.samples_per_second, 1, &error, &io,
                        &quality, &runtime);
    if (error != nullptr || soxr_ == nullptr) return kEFail;
    ratio_ = static_cast<double>(type.samples_per_second) / input_.samples_per_second;
    ready_ = true;
    return kSOk;
  }

  void SetFinalRate(uint32_t rate) override { final_rate_ = rate; }

  uint32_t GetOutputStreamInfo(OutputStreamInfo* info) override {
    if (!ready_) return kMfENotInitialized;
    *info = OutputStreamInfo{0, 2, 0};
    return kSOk;
  }

  uint32_t ProcessMessage(TransformMessage message, uintptr_t) override {
    if (!ready_) return kMfENotInitialized;
    switch (message) {
      case TransformMessage::kCommandFlush:
        if (soxr_ != nullptr) soxr_clear(soxr_);
        if (resampler_) resampler_->Reset();
        pending_.clear();
        pending_read_ = 0;
        draining_ = false;
        break;
      case TransformMessage::kCommandDrain:
        draining_ = true;
        break;
      default:
        break;
    }
    return kSOk;
  }

  uint32_t CreateInputSample(const uint8_t* data, uint32_t size) override {
    if (!ready_) return kMfENotInitialized;
    if (data == nullptr && size != 0) return kEInvalidArg;
    const size_t frames = size / input_.block_alignment;
    mono_.resize(frames);
    const auto down_mix = [&]<SampleKind kKind>() {
      DownMix<kKind>(data, frames, input_.channels, input_.block_alignment, mono_.data());
    };
    switch (kind_) {
      case SampleKind::kUnsigned8:
        down_mix.template operator()<SampleKind::kUnsigned8>();
        break;
      case SampleKind::kInt16:
        down_mix.template operator()<SampleKind::kInt16>();
        break;
      case SampleKind::kInt24:
        down_mix.template operator()<SampleKind::kInt24>();
        break;
      case SampleKind::kInt32:
        down_mix.template operator()<SampleKind::kInt32>();
        break;
      case SampleKind::kFloat32:
        down_mix.template operator()<SampleKind::kFloat32>();
        break;
    }
    return kSOk;
  }

  uint32_t ProcessInput() override {
    if (!ready_) return kMfENotInitialized;
    draining_ = false;
    if (soxr_ == nullptr) {
      if (resampler_) {
        resampler_->Process(mono_.data(), mono_.size(), pending_);
      } else {
        pending_.insert(pending_.end(), mono_.begin(), mono_.end());
      }
      return kSOk;
    }
    return Resample(mono_.data(), mono_.size()) ? kSOk : kEFail;
  }

  void ReleaseInputSample() override { mono_.clear(); }

  uint32_t CreateOutputSample(uint32_t buffer_size) override {
    output_capacity_ = buffer_size / 2;
    output_.clear();
    return kSOk;
  }

  uint32_t ProcessOutput() override {
    if (!ready_) return kMfENotInitialized;
    if (pending_read_ == pending_.size() && draining_) {
      // End of input: what the filter still holds comes out now, once. The minimum-phase
      // resampler holds nothing it could give out: every output it owes needs input still to
      // come.
      if (soxr_ != nullptr && !Resample(nullptr, 0)) return kEFail;
      draining_ = false;
    }
    const size_t available = pending_.size() - pending_read_;
    if (available == 0 || output_capacity_ == 0) return kMfETransformNeedMoreInput;
    const size_t count = std::min<size_t>(available, output_capacity_);
    output_.resize(count);
    for (size_t i = 0; i < count; ++i) output_[i] = ToInt16(pending_[pending_read_ + i]);
    pending_read_ += count;
    if (pending_read_ == pending_.size()) {
      pending_.clear();
      pending_read_ = 0;
    }
    return kSOk;
  }

  uint32_t LockOutput(const uint8_t** data, uint32_t* length) override {
    *data = reinterpret_cast<const uint8_t*>(output_.data());
    *length = static_cast<uint32_t>(output_.size() * 2);
    return kSOk;
  }

  void ReleaseOutputSample() override { output_.clear(); }

  void Release() override {
    if (soxr_ != nullptr) soxr_delete(soxr_);
    soxr_ = nullptr;
    resampler_.reset();
    ratio_ = 1.0;
    ready_ = false;
  }

  bool GetOutputLatency(double* samples) const override {
    if (!ready_) return false;
    const auto pending = static_cast<double>(pending_.size() - pending_read_);
    if (soxr_ != nullptr) {
      *samples = soxr_delay(soxr_) + pending;
      return true;
    }
    // From the packet's end back to the audio the first output still owed holds: the last
    // output's audio lies the resampler's lag before the packet's last sample, and those
    // owed before it an output sample apart each. The same rate: no lag.
    const double lag = resampler_ ? resampler_->lag_input_samples() : 0;
    *samples = pending - 1 + (1 + lag) * ratio_;
    return true;
  }

 private:
  // Runs the filter over frames mono samples (null: end of input) into pending_.
  bool Resample(const float* input, size_t frames) {
    size_t consumed = 0;
    for (;;) {
      const size_t room =
          static_cast<size_t>(static_cast<double>(frames - consumed) * ratio_) + 256;
      const size_t start = pending_.size();
      pending_.resize(start + room);
      size_t used = 0;
      size_t produced = 0;
      const soxr_error_t error =
          soxr_process(soxr_, input != nullptr ? input + consumed : nullptr, frames - consumed,
                       &used, pending_.data() + start, room, &produced);
      pending_.resize(start + produced);
      if (error != nullptr) return false;
      consumed += used;
      // Done when the input is used up and the filter had no more room-limited output.
      if (consumed >= frames && produced < room) return true;
    }
  }

  AudioMediaType input_{};
  uint32_t final_rate_ = 0;  // 0: the output goes on at its own rate
  SampleKind kind_ = SampleKind::kFloat32;
  bool ready_ = false;                              // an output type is set
  soxr_t soxr_ = nullptr;                           // for the other ratios
  double ratio_ = 1.0;                              // output samples per input sample
  std::optional<MinimumPhaseResampler> resampler_;  // for the lower rates it handles
  std::vector<float> mono_;
  std::vector<float> pending_;
  size_t pending_read_ = 0;
  bool draining_ = false;
  size_t output_capacity_ = 0;
  std::vector<int16_t> output_;
};

}  // namespace

std::unique_ptr<ResamplerTransform> CreateSoxrResamplerTransform() {
  return std::make_unique<SoxrResamplerTransform>();
}

}  // namespace loopcap::linux_audio

namespace loopcap {

std::unique_ptr<ResamplerTransform> CreatePlatformResamplerTransform() {
  return linux_audio::CreateSoxrResamplerTransform();
}

}  // namespace loopcap
