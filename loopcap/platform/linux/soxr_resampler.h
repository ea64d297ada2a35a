#pragma once

#include <memory>

#include "ports/resampler_port.h"

namespace loopcap::linux_audio {

// The resampler transform (the minimum-phase resampler for lower output rates and for 44.1 to
// 48 kHz on to 16 kHz, libsoxr for the rest), with the contract of the Media Foundation
// resampler:
// any channel count down-mixed to mono (average of all channels), 8/16/24/32-bit integer or
// 32-bit float input (plain or extensible), mono s16 output with rounding and clipping.
std::unique_ptr<ResamplerTransform> CreateSoxrResamplerTransform();

}  // namespace loopcap::linux_audio
