// How fast the AUD0 parser runs against real time: 10 minutes of both streams (60,000
// records) in 4 KiB chunks, as a pipe delivers them. Run: npm run bench.
import { Aud0Parser, isFrame, RECORD_BYTES } from "../src/aud0.js";

const records = 60_000;
const stream = Buffer.alloc(records * RECORD_BYTES);
for (let i = 0; i < records; ++i) {
  const r = stream.subarray(i * RECORD_BYTES, (i + 1) * RECORD_BYTES);
  r.write("AUD0", 0, "ascii");
  r[4] = 1;
  r[5] = 1 + (i % 2);
  r[6] = 1;
  r.writeUInt32LE(16000, 8);
  r.writeUInt32LE(320, 12);
  r.writeUInt32LE(640, 16);
  r.writeBigUInt64LE(BigInt(i) * 10_000_000n, 20);
  r.writeUInt32LE(i, 28);
}
const parser = new Aud0Parser();
const started = process.hrtime.bigint();
let frames = 0;
for (let at = 0; at < stream.length; at += 4096) {
  frames += parser.push(stream.subarray(at, at + 4096)).filter(isFrame).length;
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const audioSeconds = records / 2 / 50;
console.log(
  `parsed ${frames} records (${audioSeconds} s of both streams) in ${(seconds * 1000).toFixed(0)} ms: ` +
    `${(audioSeconds / seconds).toFixed(0)} times real time`,
);
