// The echo-cancelled session end to end with the real echo canceller: scripted endpoints
// deliver a far end on the loopback and its echo on the microphone, on two capture threads.
// The AUD0 output carries the system stream unchanged (after the 3:1 averaging) and every
// microphone frame, once, in order, with the echo gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "app/run_sequence.h"
#include "fake_audio.h"
#include "fake_process.h"
#include "ports/running.h"
#include "session/echo_cancelled_session.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::ConnectionScript;
using testing::FakeAudioPlatform;
using testing::FakeClock;
using testing::FakeProcess;
using testing::PassThroughTransform;
using testing::StatusCapture;
using testing::Wake;

constexpr int kRate = 48000;
constexpr int kSeconds = 8;
constexpr int kDelayMs = 120;

std::vector<int16_t> Speechlike(int seconds) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kRate));
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double envelope =
        std::fmod(t, 2.3) > 1.9 ? 0 : std::sin(std::numbers::pi * std::fmod(t, 0.37) / 0.37);
    phase += 2 * std::numbers::pi * (140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kRate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    out[i] = static_cast<int16_t>(std::lround(0.25 * envelope * v * 32767));
  }
  return out;
}

struct Record {
  uint8_t stream;
  uint64_t ts;
  std::vector<int16_t> samples;
};

std::vector<Record> Decode(const std::vector<uint8_t>& bytes) {
  std::vector<Record> records;
  for (size_t at = 0; at + kRecordBytes <= bytes.size(); at += kRecordBytes) {
    Record r{bytes[at + 5], 0, std::vector<int16_t>(kFrameSamples)};
    for (int b = 0; b < 8; ++b) r.ts |= uint64_t{bytes[at + 20 + b]} << (8 * b);
    for (size_t i = 0; i < kFrameSamples; ++i) {
      r.samples[i] = static_cast<int16_t>(bytes[at + 32 + 2 * i] | bytes[at + 33 + 2 * i] << 8);
    }
    records.push_back(std::move(r));
  }
  return records;
}

TEST(EchoCancelledSession, SystemUnchangedAndEveryMicrophoneFrameOnceInOrder) {
  g_running = true;
  const std::vector<int16_t> far = Speechlike(kSeconds);
  std::vector<int16_t> mic(far.size());
  const size_t delay = kDelayMs * kRate / 1000;
  for (size_t i = 0; i < mic.size(); ++i) {
    const double echo = i >= delay ? 0.5 * far[i - delay] : 0;
    const double reflection = i >= delay + 96 ? 0.2 * far[i - delay - 96] : 0;
    mic[i] = static_cast<int16_t>(std::lround(echo + reflection));
  }
  const MixFormat mono48{kWaveFormatPcm, 1, 48000, 96000, 2, 16};
  // The streams keep within 30 ms of each other, as real devices clocked by the same audio
  // do however the threads are scheduled. The clock stands still: however slowly the
  // session runs (under a sanitizer, on a busy machine), no microphone frame has waited
  // long enough to leave without its reference; those waits are the unit tests' business.
  std::atomic<size_t> delivered[2] = {0, 0};
  const auto stream = [&](const std::vector<int16_t>& signal, int index) {
    ConnectionScript script;
    script.format = mono48;
    for (size_t p = 0; p < signal.size() / 480; ++p) {
      Wake wake;
      wake.packets = {{480, 0, 100'000'000 + p * 100'000, 0, 0, 0, &signal[p * 480]}};
      wake.real_sleep_us = 1000;
      wake.gate = [&delivered, index, p] {
        delivered[index] = p + 1;
        for (int i = 0; i < 50000 && g_running && delivered[1 - index] + 3 < p; ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      };
      script.wakes.push_back(wake);
    }
    script.idle_when_done = true;
    return script;
  };
  FakeClock clock;
  FakeAudioPlatform audio(clock);
  ConnectionScript preflight;
  preflight.format = mono48;
  audio.flow_scripts[0] = {preflight, stream(far, 0)};
  audio.flow_scripts[1] = {preflight, stream(mic, 1)};
  FakeProcess process;
  StatusCapture status;
  LoopcapPlatform platform{
      &process, &process,
      CaptureServices{&audio, &clock, [] { return std::make_unique<PassThroughTransform>(); }},
      [] { return NewAudioProcessing(); }};
  // Every microphone frame goes out, the canceller's first second too.
  const size_t expected_records = 2 * far.size() / 960;
  std::thread stopper([&] {
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard<std::mutex> lock(process.mutex_);
        if (process.files[FakeProcess::kStdoutHandle].size() >=
            (expected_records - 4) * kRecordBytes)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    process.routine(0);
  });
  const std::vector<std::u16string> args = {u"loopcap.exe", u"--stream", u"both", u"--aec",
                                            u"auto"};
  EXPECT_EQ(RunLoopcap(args, platform), 0);
  stopper.join();

  std::vector<std::string> codes;
  for (const auto& line : status.Lines()) {
    const auto json = nlohmann::json::parse(line);
    codes.push_back(json["code"].get<std::string>() + "/" + json.value("operation", ""));
  }
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes.front(), "CAPTURE_STATUS/WebrtcAec.Start");
  EXPECT_EQ(codes[1], "RECORDING_STARTED/");
  EXPECT_EQ(codes.back(), "RECORDING_STOPPED/");
  // Between them only the coordinator's events (stats, and anomalies when one thread stalls).
  for (size_t i = 2; i + 1 < codes.size(); ++i) {
    EXPECT_EQ(codes[i].rfind("CAPTURE_STATUS/WebrtcAec.", 0), 0u) << codes[i];
  }

  const auto records = Decode(process.files[FakeProcess::kStdoutHandle]);
  std::map<uint64_t, AudioFrame> system_records;
  OutputAccumulator conversion;
  for (size_t p = 0; p < far.size() / 480; ++p) {
    InternalAudioFrame frame;
    frame.source = CaptureSource::kSystem;
    frame.timestamp_ns = 10'000'000'000u + p * 10'000'000;
    std::copy_n(&far[p * 480], 480, frame.samples.begin());
    conversion.Add(frame, [&](const AudioFrame& f) { system_records[f.timestamp_ns] = f; });
  }
  std::map<uint64_t, const Record*> mic_out;
  size_t system_checked = 0;
  uint64_t last_mic_ts = 0;
  const Record* last_system = nullptr;
  for (const Record& r : records) {
    if (r.stream == 1) last_system = &r;
  }
  for (const Record& r : records) {
    if (r.stream == 2) {
      ASSERT_GT(r.ts, last_mic_ts);  // in order, each once
      last_mic_ts = r.ts;
      mic_out[r.ts] = &r;
      continue;
    }
    if (&r == last_system) continue;  // the partial record flushed at the stop
    // A system record is its two 10 ms frames as the output's conversion makes them,
    // exactly: the coordinator leaves the system stream alone.
    const auto expected = system_records.find(r.ts);
    ASSERT_NE(expected, system_records.end()) << r.ts;
    ASSERT_TRUE(std::equal(r.samples.begin(), r.samples.end(), expected->second.samples.begin()))
        << r.ts;
    ++system_checked;
  }
  EXPECT_GE(system_checked, far.size() / 960 - 6);

  // Two records a second per stream, less the partial ends; no hole at the start.
  EXPECT_GE(mic_out.size(), far.size() / 960 - 4);
  ASSERT_FALSE(mic_out.empty());
  EXPECT_LT(mic_out.begin()->first, 10'100'000'000u);
  uint64_t previous = 0;
  for (const auto& [ts, record] : mic_out) {
    if (previous != 0) {
      EXPECT_LE(ts - previous, 21'000'000u) << "a hole before " << ts;
    }
    previous = ts;
  }

  // The echo is gone from the microphone records between 3 s and 7 s (the last records may
  // leave raw at the stop: the frames still waiting for their reference are flushed).
  double raw_energy = 0, out_energy = 0;
  for (const auto& [ts, record] : mic_out) {
    if (ts < 13'000'000'000u || ts >= 17'000'000'000u) continue;
    const size_t index =
        static_cast<size_t>((ts + Decimator::kDelayNs - 10'000'000'000u) / 10'000'000) * 480;
    for (size_t i = 0; i < kFrameSamples; ++i) {
      const double raw =
          (int32_t{mic[index + 3 * i]} + mic[index + 3 * i + 1] + mic[index + 3 * i + 2]) / 3.0;
      raw_energy += raw * raw;
      out_energy += static_cast<double>(record->samples[i]) * record->samples[i];
    }
  }
  EXPECT_GE(10 * std::log10(raw_energy / std::max(out_energy, 1.0)), 30.0) << [&] {
    std::string all;
    for (const auto& l : status.Lines()) all += l + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace loopcap
