#include "output/audio_frame.h"

namespace loopcap {
namespace {

template <typename Unsigned>
uint8_t* PutLittleEndian(uint8_t* out, Unsigned value) {
  for (size_t i = 0; i < sizeof(Unsigned); ++i) {
    *out++ = static_cast<uint8_t>(value >> (8 * i));
  }
  return out;
}

}  // namespace

void EncodeAudioRecord(const AudioFrame& frame, uint64_t timestamp_ns, uint32_t sequence,
                       AudioRecord& record) {
  uint8_t* out = record.data();
  *out++ = 'A';
  *out++ = 'U';
  *out++ = 'D';
  *out++ = '0';
  *out++ = kRecordVersion;
  *out++ = static_cast<uint8_t>(frame.source);
  *out++ = 1;  // channels
  *out++ = 0;  // reserved
  out = PutLittleEndian(out, kOutputSampleRate);
  out = PutLittleEndian(out, static_cast<uint32_t>(kFrameSamples));
  out = PutLittleEndian(out, static_cast<uint32_t>(kRecordPayloadBytes));
  out = PutLittleEndian(out, timestamp_ns);
  out = PutLittleEndian(out, sequence);
  for (const int16_t sample : frame.samples) {
    out = PutLittleEndian(out, static_cast<uint16_t>(sample));
  }
}

}  // namespace loopcap
