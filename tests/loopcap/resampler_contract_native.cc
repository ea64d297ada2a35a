#include "resampler_contract.h"

namespace loopcap {

bool ResamplerKnownToRefuseSurround() { return false; }

}  // namespace loopcap
