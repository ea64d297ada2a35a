#!/usr/bin/env bash
# The Windows program under Wine: sets up the machine, builds the Windows programs, records RUN_SECONDS
# (default 5) of the microphone with loopcap.exe under Wine and prints the aud0 summary of
# the capture. Arguments go to loopcap.exe (for example --stream both).
#
# The capture comes from the machine's sound server when PULSE_SERVER names one; otherwise
# a private PulseAudio is started whose "microphone" plays a 440 Hz test tone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/build-windows.sh >/dev/null
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$(nproc)" --target aud0 >/dev/null

source scripts/wine-env.sh
source scripts/pulse-env.sh
work=$(mktemp -d)
player=""
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null
  wineserver -k 2>/dev/null || true
  [ -n "${own_pulse:-}" ] && pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${PULSE_SERVER:-}" ]; then
  own_pulse=1
  pulse_start "$work/pulse"
  sox -n -r 48000 -c 1 -b 16 "$work/tone.wav" synth 600 sine 440 vol 0.5
  paplay -d micsink "$work/tone.wav" &
  player=$!
fi
wine_prepare_prefix
wine_fresh_server

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(--stream mic)
echo "== loopcap.exe ${args[*]} for ${RUN_SECONDS:-5} s (status lines on stderr)" >&2
wine build/mingw/loopcap/loopcap.exe "${args[@]}" >"$work/capture.aud0" &
capture=$!
sleep "${RUN_SECONDS:-5}"
kill -INT "$capture"
status=0
wait "$capture" || status=$?
echo "== exit status $status; aud0 summary:" >&2
build/native/aud0/aud0 "$work/capture.aud0"
