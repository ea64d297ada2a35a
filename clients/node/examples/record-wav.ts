// Records both streams to two WAV files until Ctrl-C, then stops loopcap in order.
//   node dist-test/examples/record-wav.js LOOPCAP_BINARY [PREFIX]
import { closeSync, openSync, writeSync } from "node:fs";

import { startLoopcap, type Source } from "../src/index.js";

const [binary, prefix = "capture"] = process.argv.slice(2);
if (!binary) {
  console.error("usage: record-wav LOOPCAP_BINARY [PREFIX]");
  process.exit(2);
}

function wavHeader(dataBytes: number): Buffer {
  const h = Buffer.alloc(44);
  h.write("RIFF", 0, "ascii");
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write("WAVEfmt ", 8, "ascii");
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(32000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write("data", 36, "ascii");
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

const files = new Map<Source, { fd: number; bytes: number }>();
for (const source of ["system", "mic"] as const) {
  const fd = openSync(`${prefix}-${source}.wav`, "w");
  writeSync(fd, wavHeader(0));
  files.set(source, { fd, bytes: 0 });
}

const loopcap = startLoopcap({ binary, stream: "both", aec: "auto" });
loopcap.on("status", (s) => console.error(`${s.code}${s.status ? ` ${s.status}` : ""}${s.stream ? ` (${s.stream})` : ""}`));
loopcap.on("drop", (s) => console.error(`lost ${s.droppedMs} ms of ${s.stream}`));
loopcap.on("malformed", (m) => console.error(`malformed output at byte ${m.offset}: ${m.reason}`));
process.on("SIGINT", () => void loopcap.stop(5000));

for await (const frame of loopcap) {
  const file = files.get(frame.source)!;
  const pcm = Buffer.from(frame.samples.buffer, frame.samples.byteOffset, frame.samples.byteLength);
  writeSync(file.fd, pcm);
  file.bytes += pcm.length;
}
for (const [source, file] of files) {
  writeSync(file.fd, wavHeader(file.bytes), 0, 44, 0);
  closeSync(file.fd);
  console.error(`${prefix}-${source}.wav: ${(file.bytes / 32000).toFixed(1)} s`);
}
const exit = await loopcap.exited;
console.error(`loopcap ended: ${exit.reason}`);
process.exitCode = exit.reason === "stopped" ? 0 : 1;
