// Rate conversion by a whole factor (48 kHz to 16 kHz, 96 kHz to 48 kHz, ...) that gives out
// every output sample as soon as its newest input sample has come: a minimum-phase low-pass
// (flat to 91% of the output's Nyquist frequency, at least 115 dB down from it) computed at
// every factor-th input sample. A block filter (libsoxr's) gives out its output in blocks and
// holds a record's last samples until the next packet comes, 5 ms on average and a whole
// packet where records end with packets; this one holds back only its delay, about 0.2 ms at
// speech frequencies (1.4 ms at the top of the band), which the stamps take in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// x86-64 processors since 2013 sum eight lanes at once with fused multiply-adds; the choice is
// made when the program runs. Not on Windows, where GCC cannot keep the stack aligned for
// eight-lane spills (and the decimator is not used there).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define LOOPCAP_DECIMATOR_AVX2 1
#endif

namespace loopcap {

// The band of libsoxr's high quality, which these filters replace: flat to 91.25% of the
// output's Nyquist frequency, 120 dB down from it on.
inline constexpr double kPassFraction = 0.9125;
inline constexpr double kStopBandDb = 120.0;

class MinimumPhaseDecimator {
 public:
  static constexpr uint32_t kMaxFactor = 12;

  // kBest: the widest sums the processor has; kFourLanes: four-lane sums everywhere (the
  // tests run both).
  enum class Lanes { kBest, kFourLanes };

  // factor 2 to kMaxFactor.
  explicit MinimumPhaseDecimator(uint32_t factor, Lanes lanes = Lanes::kBest);

  // Appends the output of count more input samples to out: output k is computed at input
  // sample factor * k since the last Reset, the first of each group of factor samples.
  void Process(const float* in, size_t count, std::vector<float>& out);
  // The next input does not follow on from the last: forget the audio before it.
  void Reset();

  uint32_t factor() const { return factor_; }
  size_t taps() const { return taps_.size(); }
  // The filter's delay in input samples (its group delay at low frequencies): the output
  // computed at input sample n holds the audio of sample n - delay.
  double delay_input_samples() const { return delay_; }
  // Input samples taken since the one the last output was computed at (0 to factor - 1).
  uint32_t samples_since_output() const { return since_output_; }

 private:
  uint32_t factor_;
  // The taps reversed (oldest input first) and padded with zeros in front to a multiple of
  // sixteen, so each output is a run of four- or eight-lane sums over the line.
  std::vector<float> taps_;
  double delay_ = 0;
  // The last taps_.size() - 1 input samples and those taken since, oldest first.
  std::vector<float> line_;
  uint32_t since_output_;
#ifdef LOOPCAP_DECIMATOR_AVX2
  bool use_avx2_ = false;
#endif
};

}  // namespace loopcap
