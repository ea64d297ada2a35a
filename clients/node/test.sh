#!/usr/bin/env bash
# The Node client's tests: the parsers, then the client against the native programs on a
# private PulseAudio and a private Xvfb (never the desktop's own).
#   clients/node/test.sh LOOPCAP_BINARY POINTER_RELAY_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export LOOPCAP_BIN=$(realpath "$1") POINTER_RELAY_BIN=$(realpath "$2")
cd "$here"
npm ci --no-audit --no-fund >/dev/null

work=$(mktemp -d)
players=()
cleanup() {
  for p in "${players[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  pactl exit >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/pulse-env.sh"
pulse_start "$work/pulse" >/dev/null
sox -n -r 48000 -c 2 "$work/tone.wav" synth 30 sine 440 vol 0.3
for sink in spk micsink; do
  setsid bash -c "while true; do paplay -d $sink '$work/tone.wav' || sleep 0.2; done" >/dev/null 2>&1 &
  players+=($!)
done
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$work/display")"
sleep 0.5

npm test
