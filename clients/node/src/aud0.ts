// loopcap's output: back-to-back 672-byte AUD0 records, little-endian. The parser takes the
// bytes in chunks cut anywhere and gives back whole frames; bytes that are not a valid
// record are reported (never dropped without a word) and skipped up to the next "AUD0".

export type Source = "system" | "mic";

export interface Frame {
  source: Source;
  /** Capture time of the first sample, ns of the monotonic clock (performance counter). */
  timestampNs: bigint;
  /** One counter for every record of the run, from 0, wrapping at 2^32. */
  sequence: number;
  /** 320 samples, 16 kHz mono. */
  samples: Int16Array;
}

export interface Malformed {
  /** Byte offset in the stream where the bad bytes begin. */
  offset: number;
  length: number;
  reason: string;
}

export const RECORD_BYTES = 672;
export const HEADER_BYTES = 32;
export const SAMPLES_PER_FRAME = 320;
const MAGIC = Buffer.from("AUD0", "ascii");

// Why a record's fixed fields do not hold, or null.
function headerFault(record: Buffer): string | null {
  if (record[4] !== 1) return `version ${record[4]}`;
  if (record[5] !== 1 && record[5] !== 2) return `stream ${record[5]}`;
  if (record[6] !== 1) return `channels ${record[6]}`;
  if (record[7] !== 0) return `reserved byte ${record[7]}`;
  if (record.readUInt32LE(8) !== 16000) return `sample rate ${record.readUInt32LE(8)}`;
  if (record.readUInt32LE(12) !== SAMPLES_PER_FRAME) {
    return `samples per frame ${record.readUInt32LE(12)}`;
  }
  if (record.readUInt32LE(16) !== 2 * SAMPLES_PER_FRAME) {
    return `payload bytes ${record.readUInt32LE(16)}`;
  }
  return null;
}

export class Aud0Parser {
  private pending: Buffer = Buffer.alloc(0);
  private consumed = 0; // stream offset of pending[0]

  /** Parses what `chunk` completes; frames and malformed stretches in stream order. */
  push(chunk: Buffer): Array<Frame | Malformed> {
    this.pending = this.pending.length === 0 ? chunk : Buffer.concat([this.pending, chunk]);
    const out: Array<Frame | Malformed> = [];
    let at = 0;
    while (this.pending.length - at >= MAGIC.length) {
      if (!this.pending.subarray(at, at + 4).equals(MAGIC)) {
        // Skip to the next magic, or keep the last 3 bytes: they may begin one.
        const next = this.pending.indexOf(MAGIC, at + 1);
        const end = next >= 0 ? next : this.pending.length - (MAGIC.length - 1);
        out.push({ offset: this.consumed + at, length: end - at, reason: "not an AUD0 record" });
        at = end;
        continue;
      }
      if (this.pending.length - at < RECORD_BYTES) break;
      const record = this.pending.subarray(at, at + RECORD_BYTES);
      const fault = headerFault(record);
      if (fault !== null) {
        out.push({ offset: this.consumed + at, length: 4, reason: `invalid header: ${fault}` });
        at += 4;
        continue;
      }
      // A copy: the chunk's memory may be reused, and Int16Array needs an even offset.
      const samples = new Int16Array(SAMPLES_PER_FRAME);
      for (let i = 0; i < SAMPLES_PER_FRAME; ++i) {
        samples[i] = record.readInt16LE(HEADER_BYTES + 2 * i);
      }
      out.push({
        source: record[5] === 1 ? "system" : "mic",
        timestampNs: record.readBigUInt64LE(20),
        sequence: record.readUInt32LE(28),
        samples,
      });
      at += RECORD_BYTES;
    }
    this.consumed += at;
    this.pending = this.pending.subarray(at);
    return out;
  }

  /** At the end of the stream: what is left over is a truncated record. */
  end(): Malformed | null {
    if (this.pending.length === 0) return null;
    const left = {
      offset: this.consumed,
      length: this.pending.length,
      reason: "truncated record at the end of the stream",
    };
    this.consumed += this.pending.length;
    this.pending = Buffer.alloc(0);
    return left;
  }
}

export function isFrame(item: Frame | Malformed): item is Frame {
  return (item as Frame).samples !== undefined;
}
