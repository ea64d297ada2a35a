// The parsers on recorded captures and status logs, with the input cut at every byte offset,
// and on bad input.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { Aud0Parser, isFrame, RECORD_BYTES, type Frame, type Malformed } from "../src/aud0.js";
import { LineSplitter } from "../src/lines.js";
import { isRelayEvent, parseRelayLine } from "../src/pointer.js";
import { isStatusEvent, parseStatusLine } from "../src/status.js";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "test", "fixtures");
const capture = readFileSync(join(fixtures, "capture-both-12.aud0"));

function parseAll(chunks: Buffer[]): Array<Frame | Malformed> {
  const parser = new Aud0Parser();
  const out = chunks.flatMap((chunk) => parser.push(chunk));
  const left = parser.end();
  return left ? [...out, left] : out;
}

export function record(stream: number, ts: bigint, seq: number, first: number): Buffer {
  const r = Buffer.alloc(RECORD_BYTES);
  r.write("AUD0", 0, "ascii");
  r[4] = 1;
  r[5] = stream;
  r[6] = 1;
  r.writeUInt32LE(16000, 8);
  r.writeUInt32LE(320, 12);
  r.writeUInt32LE(640, 16);
  r.writeBigUInt64LE(ts, 20);
  r.writeUInt32LE(seq, 28);
  for (let i = 0; i < 320; ++i) r.writeInt16LE(first + i, 32 + 2 * i);
  return r;
}

test("a recorded capture parses to its records, whole and cut at every byte offset", () => {
  const whole = parseAll([capture]);
  assert.equal(whole.length, 12);
  assert.ok(whole.every(isFrame));
  const frames = whole as Frame[];
  assert.deepEqual(frames.map((f) => f.sequence), [...Array(12).keys()]);
  assert.deepEqual(new Set(frames.map((f) => f.source)), new Set(["system", "mic"]));
  for (const f of frames) {
    assert.equal(f.samples.length, 320);
    assert.equal(f.timestampNs, capture.readBigUInt64LE(f.sequence * RECORD_BYTES + 20));
    assert.equal(f.samples[5], capture.readInt16LE(f.sequence * RECORD_BYTES + 32 + 10));
  }
  for (let cut = 0; cut <= capture.length; ++cut) {
    const parts = parseAll([capture.subarray(0, cut), capture.subarray(cut)]);
    assert.deepEqual(parts, whole, `cut at ${cut}`);
  }
  // And one byte at a time.
  const bytes = [...capture].map((b) => Buffer.from([b]));
  assert.deepEqual(parseAll(bytes), whole);
});

test("bad bytes are reported with their offsets and the records around them kept", () => {
  const a = record(1, 1000n, 0, 0);
  const b = record(2, 2000n, 1, 7);
  const badVersion = record(1, 3000n, 2, 0);
  badVersion[4] = 2;
  const cases: Array<{ name: string; input: Buffer; frames: number[]; malformed: Array<[number, number, RegExp]> }> = [
    { name: "garbage between records", input: Buffer.concat([a, Buffer.from("xyz"), b]), frames: [0, 1],
      malformed: [[672, 3, /not an AUD0 record/]] },
    { name: "garbage first", input: Buffer.concat([Buffer.from("hello"), a]), frames: [0],
      malformed: [[0, 5, /not an AUD0 record/]] },
    { name: "an invalid header, then resynchronised", input: Buffer.concat([a, badVersion, b]), frames: [0, 1],
      malformed: [[672, 4, /version 2/], [676, 668, /not an AUD0 record/]] },
    { name: "a truncated last record", input: Buffer.concat([a, b.subarray(0, 100)]), frames: [0],
      malformed: [[672, 100, /truncated/]] },
    { name: "empty", input: Buffer.alloc(0), frames: [], malformed: [] },
  ];
  for (const c of cases) {
    for (let cut = 0; cut <= c.input.length; cut += 37) {
      const out = parseAll([c.input.subarray(0, cut), c.input.subarray(cut)]);
      const frames = out.filter(isFrame).map((f) => f.sequence);
      assert.deepEqual(frames, c.frames, `${c.name}, cut at ${cut}`);
      // Malformed stretches may come in pieces where the cut splits them; they add up.
      const bad = out.filter((x): x is Malformed => !isFrame(x));
      const merged: Malformed[] = [];
      for (const m of bad) {
        const last = merged[merged.length - 1];
        if (last && last.offset + last.length === m.offset && last.reason === m.reason) {
          last.length += m.length;
        } else {
          merged.push({ ...m });
        }
      }
      assert.equal(merged.length, c.malformed.length, `${c.name}, cut at ${cut}: ${JSON.stringify(bad)}`);
      merged.forEach((m, i) => {
        const [offset, length, reason] = c.malformed[i]!;
        assert.equal(m.offset, offset, c.name);
        assert.equal(m.length, length, c.name);
        assert.match(m.reason, reason, c.name);
      });
    }
  }
});

test("lines split at any point and with any ending come out whole", () => {
  const text = "one\ntwo\r\nthree\rfour";
  for (let cut = 0; cut <= text.length; ++cut) {
    const s = new LineSplitter();
    const lines = [...s.push(text.slice(0, cut)), ...s.push(text.slice(cut)), ...s.end()];
    assert.deepEqual(lines, ["one", "two", "three", "four"], `cut at ${cut}`);
  }
});

test("recorded status logs parse to typed events; other lines come back as text", () => {
  const aec = readFileSync(join(fixtures, "status-aec.log"), "utf8").trim().split("\n").map(parseStatusLine);
  assert.ok(aec.every(isStatusEvent));
  const codes = aec.filter(isStatusEvent).map((e) => e.code);
  assert.equal(codes[0], "CAPTURE_STATUS");
  assert.ok(codes.includes("RECORDING_STARTED"));
  assert.equal(codes[codes.length - 1], "RECORDING_STOPPED");
  const first = aec[0];
  assert.ok(isStatusEvent(first));
  assert.equal(first.status, "aec_enabled");
  assert.equal(first.backend, "webrtc_aec");
  assert.equal(first.stream, "mic");
  assert.equal(first.recoverable, true);

  const faults = readFileSync(join(fixtures, "status-faults.log"), "utf8").trim().split("\n").map(parseStatusLine);
  const drop = faults[0];
  assert.ok(isStatusEvent(drop));
  assert.equal(drop.operation, "FrameQueue.Push");
  assert.equal(typeof drop.droppedMs, "number");
  assert.equal(drop.reason, "buffer_error");
  const invalid = faults.find((e) => isStatusEvent(e) && e.code === "INVALID_ARGS");
  assert.ok(invalid);
  const usage = faults.find((e) => !isStatusEvent(e));
  assert.ok(usage && !isStatusEvent(usage) && usage.text.startsWith("Usage: loopcap"));
  const failed = faults.find((e) => isStatusEvent(e) && e.code === "CAPTURE_FAILED");
  assert.ok(failed && isStatusEvent(failed));
  assert.equal(failed.reason, "audio_service_unavailable");
  assert.equal(failed.backend, "pulseaudio");

  for (const bad of ["", "{", "[]", "null", '{"code":5}', '{"code":"NOT_A_CODE"}', "plain text"]) {
    const item = parseStatusLine(bad);
    assert.ok(!isStatusEvent(item), bad);
    assert.equal(item.text, bad);
  }
});

test("pointer-relay lines parse to typed events; bad lines are reported with why", () => {
  const lines = [
    '{"type":"ready","version":"0.1.0","platform":"linux","pid":42}',
    '{"type":"heartbeat","seq":3,"uptime_ms":3004,"dropped_events":0}',
    '{"type":"mouse","event":"drag","x":-1920.0,"y":35.0,"button":0,"delta_x":0,"delta_y":0,"ts_ms":1767225600123}',
    '{"type":"mouse","event":"wheel","x":1.0,"y":2.0,"button":0,"delta_x":0,"delta_y":-120,"ts_ms":5}',
    '{"type":"error","code":"hook_disconnected","message":"lost the connection to X display :99"}',
  ].map(parseRelayLine);
  assert.ok(lines.every(isRelayEvent));
  assert.deepEqual(lines[0], { type: "ready", version: "0.1.0", platform: "linux", pid: 42 });
  assert.deepEqual(lines[1], { type: "heartbeat", seq: 3, uptimeMs: 3004, droppedEvents: 0 });
  assert.deepEqual(lines[2], {
    type: "mouse", event: "drag", x: -1920, y: 35, button: 0, deltaX: 0, deltaY: 0, tsMs: 1767225600123,
  });
  assert.equal(lines[3] && isRelayEvent(lines[3]) && lines[3].type === "mouse" ? lines[3].deltaY : 0, -120);
  for (const [bad, why] of [
    ["not json", /not JSON/],
    ["[1]", /not an object/],
    ['{"type":"jump"}', /unknown type/],
    ['{"type":"mouse","event":"hover","x":1,"y":2,"button":0,"delta_x":0,"delta_y":0,"ts_ms":1}', /mouse/],
    ['{"type":"heartbeat","seq":"3","uptime_ms":1,"dropped_events":0}', /heartbeat/],
  ] as const) {
    const item = parseRelayLine(bad);
    assert.ok(!isRelayEvent(item), bad);
    assert.match(item.reason, why);
  }
});
