#include "fake_audio.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace loopcap::testing {

uint32_t FakeConnection::GetDefaultAudioEndpoint(DataFlow flow) {
  flow_ = flow;
  if (by_flow_) script_ = platform_.TakeFlowScript(flow);
  return Step("GetDefaultAudioEndpoint");
}

uint32_t FakeConnection::Step(const std::string& name) {
  Log(name);
  const auto it = script_.failures.find(name);
  return it == script_.failures.end() ? 0 : it->second;
}

void FakeConnection::Log(const std::string& name) {
  platform_.Log("#" + std::to_string(index_) + " " + name);
}

WaitOutcome FakeConnection::WaitForMultipleObjects(uint32_t timeout_ms) {
  if (script_.wakes.empty()) {
    if (script_.idle_when_done) {
      // Real time passes, fake time does not: nothing is reported while the test decides.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      g_running.exchange(false);
    }
    return WaitOutcome::kTimeout;
  }
  wake_ = std::move(script_.wakes.front());
  script_.wakes.pop_front();
  next_packet_ = 0;
  first_size_call_ = true;
  if (wake_.outcome == WaitOutcome::kTimeout) {
    platform_.clock_.AdvanceMs(timeout_ms);
  } else {
    platform_.clock_.AdvanceMs(wake_.advance_ms);
  }
  if (wake_.real_sleep_us != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(wake_.real_sleep_us));
  }
  if (wake_.gate) wake_.gate();
  if (wake_.stop_run) g_running.exchange(false);
  return wake_.outcome;
}

uint32_t FakeConnection::GetNextPacketSize(uint32_t* frames) {
  const uint32_t hr = first_size_call_ ? wake_.first_size_hr : wake_.later_size_hr;
  first_size_call_ = false;
  if (hr != 0) return hr;
  *frames = next_packet_ < wake_.packets.size() ? wake_.packets[next_packet_].frames : 0;
  return 0;
}

uint32_t FakeConnection::GetBuffer(CapturedPacket* packet) {
  if (next_packet_ >= wake_.packets.size()) return kAudclntSBufferEmpty;
  const FakePacket& p = wake_.packets[next_packet_];
  if (p.get_buffer_hr != 0) return p.get_buffer_hr;
  const uint32_t channels = script_.format.channels;
  data_.assign(size_t{p.frames} * channels, 0);
  for (size_t i = 0; i < data_.size(); ++i) {
    data_[i] = static_cast<int16_t>(p.first_value + static_cast<int>(i / channels));
  }
  if (p.samples != nullptr) std::copy_n(p.samples, data_.size(), data_.begin());
  packet->data = reinterpret_cast<const uint8_t*>(data_.data());
  packet->frames = p.frames;
  packet->flags = p.flags;
  packet->device_position = 0;
  packet->qpc_position = p.qpc_position;
  return 0;
}

uint32_t FakeConnection::ReleaseBuffer(uint32_t frames) {
  const uint32_t hr = wake_.packets[next_packet_].release_hr;
  platform_.frames_released.fetch_add(frames);
  ++next_packet_;
  return hr;
}

std::vector<std::string> FakeAudioPlatform::CallsAmong(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& call : Calls()) {
    for (const std::string& name : names) {
      if (call.find(name) != std::string::npos) {
        out.push_back(call);
        break;
      }
    }
  }
  return out;
}

}  // namespace loopcap::testing
