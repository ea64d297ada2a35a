#!/usr/bin/env bash
# CPU seconds that loopcap.exe spends under Wine for CAPTURE_SECONDS (default 30) of
# microphone capture from a private PulseAudio playing a tone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build-windows.sh >/dev/null
source scripts/wine-env.sh
source scripts/pulse-env.sh
work=$(mktemp -d)
pulse_start "$work/pulse"
trap 'kill $player 2>/dev/null; wineserver -k 2>/dev/null; pulse_stop; rm -rf "$work"' EXIT
sox -n -r 48000 -c 1 -b 16 "$work/tone.wav" synth 600 sine 440 vol 0.5
paplay -d micsink "$work/tone.wav" &
player=$!
wine_prepare_prefix
wine_fresh_server
wine build/mingw/loopcap/loopcap.exe --stream mic >/dev/null 2>"$work/status" &
capture=$!
seconds=${CAPTURE_SECONDS:-30}
sleep 1
start=$(awk '{print $14 + $15}' "/proc/$capture/stat")
sleep "$seconds"
end=$(awk '{print $14 + $15}' "/proc/$capture/stat")
kill -INT "$capture"
wait "$capture" || true
ticks=$(getconf CLK_TCK)
python3 -c 'import sys; s, e, t, n = map(int, sys.argv[1:]); print(f"loopcap.exe under Wine: {(e - s) / t:.2f} CPU s for {n} s of microphone capture")' \
  "$start" "$end" "$ticks" "$seconds"
