// The client against the native programs: loopcap on a private PulseAudio (PULSE_SERVER)
// and pointer-relay on a private Xvfb (DISPLAY), as clients/node/test.sh starts them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import { startLoopcap, startPointerRelay, type Frame, type MouseEvent, type StatusEvent } from "../src/index.js";

const loopcapBinary = process.env.LOOPCAP_BIN;
const relayBinary = process.env.POINTER_RELAY_BIN;
const noServer = !loopcapBinary || !process.env.PULSE_SERVER ? "needs LOOPCAP_BIN and PULSE_SERVER" : false;
const noDisplay = !relayBinary || !process.env.DISPLAY ? "needs POINTER_RELAY_BIN and DISPLAY" : false;

test("loopcap: both streams' frames, every status line typed, an orderly stop loses nothing", { skip: noServer }, async () => {
  const loopcap = startLoopcap({ binary: loopcapBinary!, stream: "both" });
  const statuses: StatusEvent[] = [];
  loopcap.on("status", (s) => statuses.push(s));
  const frames: Frame[] = [];
  const reading = (async () => {
    for await (const frame of loopcap) frames.push(frame);
  })();
  await sleep(1500);
  const exit = await loopcap.stop(3000);
  await reading;
  assert.equal(exit.reason, "stopped", JSON.stringify(statuses));
  assert.equal(exit.code, 0);
  assert.equal(statuses[0]?.code, "RECORDING_STARTED");
  assert.equal(statuses[statuses.length - 1]?.code, "RECORDING_STOPPED");
  assert.ok(frames.filter((f) => f.source === "system").length >= 40, `${frames.length} frames`);
  assert.ok(frames.filter((f) => f.source === "mic").length >= 40, `${frames.length} frames`);
  // Every record written came out, in order, up to the last one before the stop.
  frames.forEach((f, i) => assert.equal(f.sequence, i));
  assert.deepEqual(loopcap.malformedSeen, []);
});

test("loopcap: a consumer that stops reading pauses the pipe, and nothing is lost", { skip: noServer }, async () => {
  const loopcap = startLoopcap({ binary: loopcapBinary!, stream: "both", highWaterFrames: 50 });
  const drops: StatusEvent[] = [];
  loopcap.on("drop", (d) => drops.push(d));
  const iterator = loopcap[Symbol.asyncIterator]();
  const first = await iterator.next();
  assert.equal(first.done, false);
  await sleep(2000); // not reading: 200 frames come meanwhile
  assert.ok(loopcap.child.stdout?.isPaused(), "the pipe was not paused");
  let last = (first.value as Frame).sequence;
  const stopping = loopcap.stop(5000);
  for (;;) {
    const next = await iterator.next();
    if (next.done) break;
    assert.equal(next.value.sequence, last + 1);
    last = next.value.sequence;
  }
  const exit = await stopping;
  assert.equal(exit.reason, "stopped");
  assert.ok(last >= 200, `only ${last + 1} records`);
  assert.deepEqual(drops, [], "loopcap's queue held everything");
});

test("loopcap: a refused command line ends as invalid_arguments, the usage as text", { skip: noServer }, async () => {
  const loopcap = startLoopcap({ binary: loopcapBinary!, output: { kind: "file", path: "" } });
  const texts: string[] = [];
  loopcap.on("text", (t) => texts.push(t.text));
  const exit = await loopcap.exited;
  assert.equal(exit.reason, "invalid_arguments");
  assert.equal(exit.code, 2);
  assert.equal(exit.failure?.code, "INVALID_ARGS");
  assert.match(texts.join("\n"), /^Usage: loopcap/m);
});

test("pointer-relay: ready, heartbeats, a click as down and up, a stop", { skip: noDisplay }, async () => {
  const relay = startPointerRelay({ binary: relayBinary!, heartbeatMs: 200 });
  const ready = new Promise((resolve) => relay.once("ready", resolve));
  const mouse: MouseEvent[] = [];
  relay.on("mouse", (m) => mouse.push(m));
  let heartbeats = 0;
  relay.on("heartbeat", () => ++heartbeats);
  await ready;
  execFileSync("xdotool", ["mousemove", "100", "120", "click", "1"]);
  await sleep(800);
  const exit = await relay.stop();
  assert.equal(exit.reason, "stopped");
  assert.ok(heartbeats >= 2, `${heartbeats} heartbeats`);
  const clicks = mouse.filter((m) => m.event === "down" || m.event === "up");
  assert.deepEqual(clicks.map((m) => [m.event, m.button, m.x, m.y]), [["down", 0, 100, 120], ["up", 0, 100, 120]]);
});
