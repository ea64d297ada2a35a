#include "output/frame_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_process.h"
#include "fakes.h"
#include "ports/running.h"
#include "status_capture.h"

namespace loopcap {
namespace {

using testing::FakeCounter;
using testing::FakeOutput;
using testing::StatusCapture;

uint64_t ReadLe(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

AudioFrame Ramp(CaptureSource source, uint64_t ts) {
  AudioFrame frame;
  frame.source = source;
  frame.timestamp_ns = ts;
  for (size_t i = 0; i < kFrameSamples; ++i) {
    frame.samples[i] = static_cast<int16_t>(static_cast<int>(i) * 100 - 16000);
  }
  return frame;
}

class FrameWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { g_running = true; }
  void TearDown() override { g_running = true; }

  OutputSink Sink() { return OutputSink{0x44, false, 0, &output_, &counter_, nullptr}; }

  FakeOutput output_;
  FakeCounter counter_;
  StatusCapture status_;
  std::optional<DiagnosticError> write_error_;
};

TEST_F(FrameWriterTest, RecordLayoutIsPackedLittleEndian) {
  OutputSink sink = Sink();
  sink.sequence = 0xFFFFFFFF;
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kMic, 0x0102030405060708), write_error_));
  ASSERT_TRUE(DrainOutput(sink, write_error_));
  ASSERT_EQ(output_.bytes.size(), 672u);
  const uint8_t* r = output_.bytes.data();
  EXPECT_EQ(std::memcmp(r, "AUD0", 4), 0);
  EXPECT_EQ(r[4], 1);
  EXPECT_EQ(r[5], 2);
  EXPECT_EQ(r[6], 1);
  EXPECT_EQ(r[7], 0);
  EXPECT_EQ(ReadLe(r + 8, 4), 16000u);
  EXPECT_EQ(ReadLe(r + 12, 4), 320u);
  EXPECT_EQ(ReadLe(r + 16, 4), 640u);
  EXPECT_EQ(r[20], 0x08);  // the unaligned timestamp, lowest byte first
  EXPECT_EQ(ReadLe(r + 20, 8), 0x0102030405060708u);
  EXPECT_EQ(ReadLe(r + 28, 4), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<int16_t>(ReadLe(r + 32, 2)), -16000);
  EXPECT_EQ(static_cast<int16_t>(ReadLe(r + 32 + 2 * 319, 2)), 31900 - 16000);
  EXPECT_EQ(sink.sequence, 0u);  // wrapped
  EXPECT_EQ(output_.calls, 1);   // one system call per record in the usual case
  EXPECT_EQ(output_.last_handle, 0x44u);
  EXPECT_TRUE(status_.Lines().empty());
}

TEST_F(FrameWriterTest, SharedSequenceAndClockStamp) {
  OutputSink sink = Sink();
  counter_.counter = 123'456'789;  // 12.3456789 s at 10 MHz
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kSystem, 0), write_error_));
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kMic, 77), write_error_));
  ASSERT_TRUE(DrainOutput(sink, write_error_));
  ASSERT_EQ(output_.bytes.size(), 2 * 672u);
  EXPECT_EQ(ReadLe(&output_.bytes[28], 4), 0u);
  EXPECT_EQ(ReadLe(&output_.bytes[672 + 28], 4), 1u);
  EXPECT_EQ(ReadLe(&output_.bytes[20], 8), 12'345'678'900u);
  EXPECT_EQ(ReadLe(&output_.bytes[672 + 20], 8), 77u);
}

TEST_F(FrameWriterTest, PartialWritesAreContinued) {
  OutputSink sink = Sink();
  output_.script = {{0, 100}, {0, 1}, {0, 500}};
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kSystem, 5), write_error_));
  ASSERT_TRUE(DrainOutput(sink, write_error_));
  EXPECT_EQ(output_.calls, 4);
  AudioRecord expected;
  EncodeAudioRecord(Ramp(CaptureSource::kSystem, 5), 5, 0, expected);
  EXPECT_EQ(output_.bytes, std::vector<uint8_t>(expected.begin(), expected.end()));
}

TEST_F(FrameWriterTest, FailuresReportOnceStopTheRunAndUseUpTheNumber) {
  const struct {
    const char* label;
    std::deque<FakeOutput::Step> script;
    OutputHandle handle;
    uint32_t sequence_after;
  } cases[] = {
      {"broken pipe", {{109, 0}}, 0x44, 1},
      {"zero-byte write", {{0, 0}}, 0x44, 1},
      {"fails after a partial write", {{0, 300}, {232, 0}}, 0x44, 1},
      {"invalid handle", {}, kInvalidOutputHandle, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StatusCapture status;
    g_running = true;
    output_.script = c.script;
    write_error_.reset();
    OutputSink sink = Sink();
    sink.handle = c.handle;
    // Handed to the writer thread, the failure shows at the drain (or the next record).
    EXPECT_FALSE(WriteAudioFrame(sink, Ramp(CaptureSource::kMic, 1), write_error_) &&
                 DrainOutput(sink, write_error_));
    EXPECT_FALSE(g_running.load());
    ASSERT_TRUE(write_error_.has_value());
    EXPECT_EQ(write_error_->code, DiagnosticCode::kOutputWriteFailed);
    EXPECT_EQ(write_error_->platform_code, 0u);
    EXPECT_EQ(sink.sequence, c.sequence_after);
    EXPECT_EQ(status.Lines(),
              std::vector<std::string>{
                  R"({"code":"OUTPUT_WRITE_FAILED","message":"Failed to write output.",)"
                  R"("stream":"mic","domain":"local_output","stage":"write",)"
                  R"("reason":"backend_unavailable","recoverable":false,)"
                  R"("raw_code":"OUTPUT_WRITE_FAILED","backend":"wasapi"})"
                  "\n"});
  }
}

// A reader that stops reading holds a write for as long as it likes while the run goes on;
// the session hands over a few records more and then waits. Once the run stops, the output
// is waited for 500 ms on the clock and then left behind.
TEST_F(FrameWriterTest, StalledWriteIsLeftBehindOnlyOnceTheRunStops) {
  testing::FakeProcess output;
  output.stall_at_write = 2;
  OutputSink sink{0x44, false, 0, &output, &output.clock, nullptr};
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kMic, 1), write_error_));
  ASSERT_TRUE(DrainOutput(sink, write_error_));
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kMic, 2), write_error_));
  output.AwaitStall();
  for (uint64_t ts = 3; ts < 2 + kWriteAhead; ++ts) {
    EXPECT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kMic, ts), write_error_));
  }
  std::future<bool> waiting = std::async(std::launch::async, [&] {
    return WriteAudioFrame(sink, Ramp(CaptureSource::kMic, 9), write_error_);
  });
  output.clock.AdvanceMs(60'000);  // a minute of a running session: still waiting
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(OutputAbandoned(sink));

  const uint64_t stop_ms = output.clock.NowMs();
  g_running = false;
  {
    testing::ClockTicker ticker(output.clock);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  const uint64_t waited_ms = output.clock.NowMs() - stop_ms;
  EXPECT_GE(waited_ms, kStalledWriteWaitMs);
  EXPECT_LE(waited_ms, 2 * kStalledWriteWaitMs);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(OutputAbandoned(sink));
  EXPECT_FALSE(write_error_.has_value());  // the output did not fail: the run left it
  EXPECT_TRUE(status_.Lines().empty());

  // Nothing more is written, not even what was handed over: the stalled write is still in
  // its call, and when it returns the thread ends.
  EXPECT_FALSE(WriteAudioFrame(sink, Ramp(CaptureSource::kMic, 10), write_error_));
  EXPECT_FALSE(DrainOutput(sink, write_error_));
  output.ReleaseStall();
  EXPECT_EQ(output.files[0x44].size(), 2 * kRecordBytes);  // the stalled record, whole
}

// Output that finishes within the wait after the stop is kept.
TEST_F(FrameWriterTest, OutputFinishingSoonAfterTheStopIsKept) {
  testing::FakeProcess output;
  output.stall_at_write = 1;
  OutputSink sink{0x44, false, 0, &output, &output.clock, nullptr};
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kSystem, 1), write_error_));
  ASSERT_TRUE(WriteAudioFrame(sink, Ramp(CaptureSource::kSystem, 2), write_error_));
  output.AwaitStall();
  std::future<bool> drained =
      std::async(std::launch::async, [&] { return DrainOutput(sink, write_error_); });
  g_running = false;
  output.clock.AdvanceMs(kStalledWriteWaitMs - 10);
  output.ReleaseStall();
  EXPECT_TRUE(drained.get());
  EXPECT_FALSE(OutputAbandoned(sink));
  EXPECT_EQ(output.files[0x44].size(), 2 * kRecordBytes);
}

// Frames for a writer thread that takes its own, counting what it takes.
class ListFeed final : public FrameFeed {
 public:
  bool Closed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  std::optional<AudioFrame> Take() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    AudioFrame frame = frames_.front();
    frames_.pop_front();
    ++*taken_;
    return frame;
  }
  void Wait() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !frames_.empty() || woken_; });
    woken_ = false;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    ready_.notify_all();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void Add(const AudioFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    ready_.notify_all();
  }
  // Outlives the feed, which a thread left behind holds until it ends.
  std::shared_ptr<std::atomic<int>> taken_ = std::make_shared<std::atomic<int>>(0);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AudioFrame> frames_;
  bool closed_ = false;
  bool woken_ = false;
};

// A writer that takes its frames itself numbers them on from where it is told, stamps an
// unstamped one when it takes it, and is done once the feed is closed and empty.
TEST_F(FrameWriterTest, FeedIsWrittenInOrderUntilItIsClosedAndEmpty) {
  auto feed = std::make_shared<ListFeed>();
  counter_.counter = 5'000;  // 500 us
  WriterThread writer(output_, 0x44, counter_, feed, 41);
  feed->Add(Ramp(CaptureSource::kSystem, 0));
  feed->Add(Ramp(CaptureSource::kMic, 7));
  g_running = false;  // a stopped run still gets what the feed holds
  feed->Add(Ramp(CaptureSource::kMic, 9));
  feed->Close();
  ASSERT_EQ(writer.Drain(), WriterThread::Result::kAccepted);
  ASSERT_EQ(output_.bytes.size(), 3 * kRecordBytes);
  const uint64_t stamps[] = {500'000, 7, 9};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadLe(&output_.bytes[i * kRecordBytes + 28], 4), 41 + i);
    EXPECT_EQ(ReadLe(&output_.bytes[i * kRecordBytes + 20], 8), stamps[i]);
  }
  EXPECT_EQ(output_.bytes[5], 1);  // system, then the microphone
  EXPECT_EQ(output_.bytes[kRecordBytes + 5], 2);
}

// Left behind in a stalled write, the thread takes nothing more from the feed: what is still
// there is the session's to count lost, and the stalled record is counted unwritten. A
// failed write takes nothing more either.
TEST_F(FrameWriterTest, FeedWriterLeftBehindOrFailedTakesNothingMore) {
  for (const bool stall : {true, false}) {
    SCOPED_TRACE(stall ? "left behind" : "failed");
    StatusCapture status;
    g_running = true;
    testing::FakeProcess output;
    (stall ? output.stall_at_write : output.fail_at_write) = 2;
    auto feed = std::make_shared<ListFeed>();
    const std::shared_ptr<std::atomic<int>> taken = feed->taken_;
    std::weak_ptr<ListFeed> left(feed);
    {
      WriterThread writer(output, 0x44, output.clock, std::move(feed), 0);
      for (uint64_t ts = 1; ts <= 5; ++ts) left.lock()->Add(Ramp(CaptureSource::kMic, ts));
      if (stall) {
        output.AwaitStall();
        g_running = false;
        testing::ClockTicker ticker(output.clock);
        EXPECT_EQ(writer.Drain(), WriterThread::Result::kAbandoned);
        EXPECT_EQ(writer.Unwritten(), (PerStream<uint64_t>{0, 1}));
      } else {
        EXPECT_EQ(writer.Drain(), WriterThread::Result::kFailed);
        EXPECT_FALSE(g_running.load());
      }
    }
    if (stall) output.ReleaseStall();
    // The thread ends and lets the feed go (at once when it failed: it was joined).
    for (int i = 0; i < 5000 && !left.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(left.expired());
    EXPECT_EQ(taken->load(), 2);
    EXPECT_EQ(output.files[0x44].size(), (stall ? 2 : 1) * kRecordBytes);
    EXPECT_EQ(status.Lines().size(), stall ? 0u : 1u);
  }
}

// The record the feed's writer numbers `sequence` for a frame stamped ts.
std::vector<uint8_t> RecordOf(CaptureSource source, uint64_t ts, uint32_t sequence) {
  AudioRecord record;
  EncodeAudioRecord(Ramp(source, ts), ts, sequence, record);
  return {record.begin(), record.end()};
}

// With nothing to write, the writer writes a frame at once from the caller's thread where
// the output takes it without waiting; what it leaves, and every frame it was not ready for,
// the thread writes, in the feed's order and numbering. After an error other than "would
// wait" the output is not asked again and the thread's write says what the error is; an
// output that claims more than it was given has ended, as when the thread's write does so.
TEST_F(FrameWriterTest, WritesAtOnceWhereTheOutputTakesThemWithoutWaiting) {
  using Step = testing::FakeProcess::NoWaitStep;
  using Now = WriterThread::NowResult;
  const struct {
    const char* label;
    std::vector<Step> answers;
    std::vector<Now> results;  // of WriteNow for the first frame, again while kNotNow
    size_t asked;
    int thread_writes;  // the rest of the first frame, and the second
  } cases[] = {
      {"taken", {{}}, {Now::kWritten}, 1, 1},
      {"would wait, then taken", {{EAGAIN}, {}}, {Now::kNotNow, Now::kWritten}, 2, 1},
      {"taken in part", {{0, 100}}, {Now::kWritten}, 1, 2},
      {"nothing taken", {{0, 0}, {}}, {Now::kNotNow, Now::kWritten}, 2, 1},
      {"no such write on the handle", {{EOPNOTSUPP}}, {Now::kNotNow, Now::kNotNow}, 1, 2},
      {"refused by a sandbox", {{EPERM}}, {Now::kNotNow, Now::kNotNow}, 1, 2},
      {"broken: the thread's write says so", {{EPIPE}}, {Now::kNotNow, Now::kNotNow}, 1, 2},
      {"more claimed than given", {{0, UINT32_MAX, 673}}, {Now::kFailed}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    g_running = true;
    StatusCapture status;
    testing::FakeProcess output;
    output.no_wait_pattern = c.answers;
    auto feed = std::make_shared<ListFeed>();
    WriterThread writer(output, 0x44, output.clock, feed, 7, &output);
    std::vector<Now> results{writer.WriteNow(Ramp(CaptureSource::kMic, 1))};
    if (results.back() == Now::kNotNow)
      results.push_back(writer.WriteNow(Ramp(CaptureSource::kMic, 1)));
    if (results.back() == Now::kNotNow) feed->Add(Ramp(CaptureSource::kMic, 1));
    feed->Add(Ramp(CaptureSource::kSystem, 2));
    feed->Close();
    const bool failed = results.back() == Now::kFailed;
    EXPECT_EQ(writer.Drain(),
              failed ? WriterThread::Result::kFailed : WriterThread::Result::kAccepted);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(output.no_wait_writes, c.asked);
    EXPECT_EQ(output.writes, c.thread_writes);
    // Written whole, or (the claim) once as far as the output went.
    std::vector<uint8_t> expected = RecordOf(CaptureSource::kMic, 1, 7);
    if (!failed) {
      const std::vector<uint8_t> second = RecordOf(CaptureSource::kSystem, 2, 8);
      expected.insert(expected.end(), second.begin(), second.end());
    }
    EXPECT_EQ(output.files[0x44], expected);
    EXPECT_EQ(status.Lines().size(), failed ? 1u : 0u);
    EXPECT_EQ(g_running.load(), !failed);
  }
}

// While the thread has a record to write, nothing goes out at once, whether the records come
// from a feed or are handed over: the order of the records is the order of their numbers.
TEST_F(FrameWriterTest, NothingIsWrittenAtOnceWhileTheThreadHasARecord) {
  for (const bool fed : {true, false}) {
    SCOPED_TRACE(fed ? "feed" : "handed over");
    testing::FakeProcess output;
    output.stall_at_write = 1;
    output.no_wait_pattern = {{EAGAIN}, {}};
    auto feed = std::make_shared<ListFeed>();
    std::unique_ptr<WriterThread> writer =
        fed ? std::make_unique<WriterThread>(output, 0x44, output.clock, feed, 0, &output)
            : std::make_unique<WriterThread>(output, 0x44, output.clock, &output);
    const auto give = [&](uint64_t ts, uint32_t sequence) {
      if (!fed) {
        AudioRecord record;
        EncodeAudioRecord(Ramp(CaptureSource::kMic, ts), ts, sequence, record);
        return writer->Write(record, CaptureSource::kMic) == WriterThread::Result::kAccepted;
      }
      if (writer->WriteNow(Ramp(CaptureSource::kMic, ts)) == WriterThread::NowResult::kWritten) {
        return true;
      }
      feed->Add(Ramp(CaptureSource::kMic, ts));
      return false;
    };
    give(1, 0);  // the output would wait: the thread writes it, and stalls
    output.AwaitStall();
    give(2, 1);  // not asked: the stalled record comes first
    EXPECT_EQ(output.no_wait_writes, 1u);
    output.ReleaseStall();
    // Idle again once both are written: the third goes out at once.
    if (fed) {
      bool written = false;
      for (int i = 0; i < 5000 && !written; ++i) {
        written =
            writer->WriteNow(Ramp(CaptureSource::kMic, 3)) == WriterThread::NowResult::kWritten;
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(written);
    } else {
      EXPECT_EQ(writer->Drain(), WriterThread::Result::kAccepted);
      EXPECT_TRUE(give(3, 2));
    }
    EXPECT_EQ(output.no_wait_writes, 2u);
    if (fed) feed->Close();
    EXPECT_EQ(writer->Drain(), WriterThread::Result::kAccepted);
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t> record = RecordOf(CaptureSource::kMic, i + 1, i);
      expected.insert(expected.end(), record.begin(), record.end());
    }
    EXPECT_EQ(output.files[0x44], expected);
    EXPECT_EQ(output.writes, 2);
  }
}

TEST(PerformanceCounterToNs, ExactWithoutOverflow) {
  const struct {
    uint64_t counter;
    uint64_t frequency;
    uint64_t ns;
  } cases[] = {
      {10'000'000, 10'000'000, 1'000'000'000},
      {123, 10'000'000, 12'300},
      {3'579'545, 3'579'545, 1'000'000'000},                          // ACPI PM timer frequency
      {3'579'546, 3'579'545, 1'000'000'279},                          // remainder floor(1e9 / f)
      {9'999'999'999'999'999, 10'000'000, 999'999'999'999'999'900},   // ~31 years of ticks
      {uint64_t{1} << 62, 2'999'999'999, 1'537'228'673'321'538'859},  // TSC-like frequency
      {UINT64_MAX - 1, UINT64_MAX, 999'999'999},  // huge odd frequency: remainder exact
      {5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.counter << " @ " << c.frequency);
    EXPECT_EQ(PerformanceCounterToNs(c.counter, c.frequency), c.ns);
  }
}

}  // namespace
}  // namespace loopcap
