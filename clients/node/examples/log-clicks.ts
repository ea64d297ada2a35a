// Logs the desktop's clicks until Ctrl-C.
//   node dist-test/examples/log-clicks.js POINTER_RELAY_BINARY
import { startPointerRelay } from "../src/index.js";

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error("usage: log-clicks POINTER_RELAY_BINARY");
  process.exit(2);
}
const relay = startPointerRelay({ binary });
relay.on("ready", (r) => console.log(`pointer-relay ${r.version} on ${r.platform}, pid ${r.pid}`));
relay.on("mouse", (m) => {
  if (m.event === "down") console.log(`${new Date(m.tsMs).toISOString()} button ${m.button} at ${m.x},${m.y}`);
});
relay.on("error", (e) => console.error(`pointer-relay: ${e.code}: ${e.message}`));
process.on("SIGINT", () => void relay.stop());
const exit = await relay.exited;
console.log(`pointer-relay ended: ${exit.reason}`);
