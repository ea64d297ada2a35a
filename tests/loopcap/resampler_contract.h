// What the resampler contract suite needs to know about the platform it runs on.
#pragma once

namespace loopcap {

// True where the platform transform is known not to take six-channel input without a
// channel mask (Wine's Media Foundation resampler); real endpoints there are stereo.
bool ResamplerKnownToRefuseSurround();

}  // namespace loopcap
