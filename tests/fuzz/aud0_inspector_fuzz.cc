// aud0's inspector: any bytes, fed in any pieces, end in a report or an error without a
// crash or a hang, and never count more records than the bytes hold. A stream of valid
// records with one planted fault is accepted whole and the fault is reported at its byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_check.h"
#include "inspector.h"
#include "output/audio_frame.h"

using loopcap::AudioFrame;
using loopcap::AudioRecord;
using loopcap::CaptureSource;
using loopcap::kRecordBytes;

namespace {

constexpr uint64_t kFrameNs = 20'000'000;

void FeedInPieces(aud0::Inspector& inspector, const std::vector<uint8_t>& bytes,
                  FuzzedDataProvider& input) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t piece = std::min(bytes.size() - at, input.ConsumeIntegralInRange<size_t>(1, 2000));
    if (inspector.Feed(bytes.data() + at, piece)) return;
    at += piece;
  }
}

void ArbitraryBytes(FuzzedDataProvider& input) {
  const std::vector<uint8_t> bytes =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 8 * kRecordBytes));
  aud0::Inspector inspector;
  FeedInPieces(inspector, bytes, input);
  (void)inspector.Finish();
  FUZZ_CHECK(inspector.records() * kRecordBytes <= bytes.size());
  uint64_t last = 0;
  for (const aud0::Fault& fault : inspector.faults()) {
    FUZZ_CHECK(fault.offset < bytes.size());
    FUZZ_CHECK(fault.offset % kRecordBytes == 20 || fault.offset % kRecordBytes == 28);
    FUZZ_CHECK(fault.offset >= last);
    last = fault.offset;
  }
  (void)aud0::FormatReport(inspector);
  (void)aud0::FormatJsonReport(inspector);
}

void PlantedFault(FuzzedDataProvider& input) {
  const size_t count = input.ConsumeIntegralInRange<size_t>(2, 60);
  const size_t at = input.ConsumeIntegralInRange<size_t>(1, count - 1);
  const int kind = input.ConsumeIntegralInRange<int>(0, 3);  // none, gap, backward, break
  const uint64_t gap_ns = input.ConsumeIntegralInRange<uint64_t>(2'000'001, 10'000'000'000);
  const uint32_t skipped = input.ConsumeIntegralInRange<uint32_t>(1, 1000);
  const uint64_t jitter_ns = input.ConsumeIntegralInRange<uint64_t>(0, 1'000'000);
  std::vector<uint8_t> bytes;
  uint64_t ts = input.ConsumeIntegralInRange<uint64_t>(1'000'000'000, uint64_t{1} << 60);
  uint32_t sequence = input.ConsumeIntegral<uint32_t>();
  for (size_t i = 0; i < count; ++i) {
    AudioFrame frame;
    frame.source = CaptureSource::kMic;
    if (i == at && kind == 1) ts += gap_ns;
    if (i == at && kind == 2) ts -= 2 * kFrameNs;
    if (i == at && kind == 3) sequence += skipped;
    frame.timestamp_ns = ts + (i % 2 == 1 ? jitter_ns : 0);  // within the 1 ms tolerance
    AudioRecord record;
    loopcap::EncodeAudioRecord(frame, frame.timestamp_ns, sequence++, record);
    bytes.insert(bytes.end(), record.begin(), record.end());
    ts += kFrameNs;
  }
  aud0::Inspector inspector;
  FeedInPieces(inspector, bytes, input);
  FUZZ_CHECK(!inspector.Finish());
  FUZZ_CHECK(inspector.records() == count);
  const std::vector<aud0::Fault>& faults = inspector.faults();
  if (kind == 0) {
    FUZZ_CHECK(faults.empty() && inspector.continuous());
    return;
  }
  // A backward step also makes the step after it long: the stream catches up.
  FUZZ_CHECK(!faults.empty() && faults.size() <= 2);
  const aud0::Fault& fault = faults[0];
  const uint64_t record_offset = at * kRecordBytes;
  if (kind == 3) {
    FUZZ_CHECK(faults.size() == 1);
    FUZZ_CHECK(fault.kind == aud0::Fault::Kind::kSequenceBreak);
    FUZZ_CHECK(fault.offset == record_offset + 28);
    FUZZ_CHECK(fault.size == skipped);
  } else {
    FUZZ_CHECK(fault.offset == record_offset + 20);
    FUZZ_CHECK(fault.kind ==
               (kind == 1 ? aud0::Fault::Kind::kGap : aud0::Fault::Kind::kBackwardStep));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    ArbitraryBytes(input);
  } else {
    PlantedFault(input);
  }
  return 0;
}
