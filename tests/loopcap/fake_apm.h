// A scripted audio processing module: counts calls, can fail any call from its Nth use on,
// and "cancels" echo by subtracting the last reference it was given, scaled, so tests can
// see which reference each microphone frame was processed against.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ports/audio_processing_port.h"

namespace loopcap::testing {

struct ApmLog {
  std::vector<std::string> calls;
  std::vector<int> delays;
  std::vector<int16_t> reference_firsts;  // first sample of every reference chunk fed
  std::vector<int16_t> mic_firsts;        // first sample of every microphone frame processed
  std::string streams;                    // R for every reverse-stream call, C for every capture
  std::map<std::string, std::pair<int, int>> failures;  // call -> (from use N, result)
  std::map<std::string, int> uses;
  bool create_fails = false;
};

class FakeApm final : public AudioProcessingPort {
 public:
  explicit FakeApm(ApmLog& log) : log_(log) {}
  bool Create() override {
    log_.calls.push_back("Create");
    return !log_.create_fails;
  }
  void ApplyConfig() override { log_.calls.push_back("ApplyConfig"); }
  int ProcessReverseStream(const int16_t* src, int16_t* dest) override {
    log_.reference_firsts.push_back(src[0]);
    log_.streams += 'R';
    (void)dest;
    return Result("ProcessReverseStream");
  }
  int set_stream_delay_ms(int delay) override {
    log_.delays.push_back(delay);
    return Result("set_stream_delay_ms");
  }
  int ProcessStream(const int16_t* src, int16_t* dest) override {
    log_.mic_firsts.push_back(src[0]);
    log_.streams += 'C';
    for (int i = 0; i < 480; ++i) dest[i] = static_cast<int16_t>(src[i] / 2);
    return Result("ProcessStream");
  }
  size_t output_lag_samples() const override { return 0; }

 private:
  int Result(const std::string& call) {
    const int use = ++log_.uses[call];
    const auto it = log_.failures.find(call);
    return it != log_.failures.end() && use >= it->second.first ? it->second.second : 0;
  }
  ApmLog& log_;
};

}  // namespace loopcap::testing
