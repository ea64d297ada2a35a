#!/usr/bin/env bash
# CPU that loopcap.exe spends under Wine per second of microphone capture from a private
# PulseAudio playing a tone, over CAPTURE_SECONDS (default 30), against a bare WASAPI loop;
# then how straight its stamps run over STAMP_MINUTES (default 10).
# LOOPCAP_EXE names another build of loopcap.exe to measure.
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
# loopcap.exe and a bare WASAPI loop that only fetches and releases packets, side by side in
# the same Wine, so that Wine's own cost is measured with it.
wine "${LOOPCAP_EXE:-build/mingw/loopcap/loopcap.exe}" --stream mic >/dev/null 2>"$work/status" &
capture=$!
wine build/mingw/bench/win32/bare_capture.exe 2>"$work/bare" &
bare=$!
seconds=${CAPTURE_SECONDS:-30}
sleep 2
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
start=$(cpu_ticks "$capture")
bare_start=$(cpu_ticks "$bare")
sleep "$seconds"
end=$(cpu_ticks "$capture")
bare_end=$(cpu_ticks "$bare")
kill -INT "$capture" "$bare"
wait "$capture" || true
wait "$bare" || true
ticks=$(getconf CLK_TCK)
python3 - "$start" "$end" "$bare_start" "$bare_end" "$ticks" "$seconds" <<'PY'
import sys
start, end, bare_start, bare_end, ticks, seconds = map(int, sys.argv[1:])
loopcap = (end - start) / ticks * 1000 / seconds
bare = (bare_end - bare_start) / ticks * 1000 / seconds
print(f"Under Wine, ms of CPU per second of microphone audio: loopcap.exe {loopcap:.1f}, "
      f"bare WASAPI loop {bare:.1f}, ratio {loopcap / bare:.2f} (target 1.2 at most)")
PY
# Real minutes (STAMP_MINUTES, default 10) of loopcap.exe's microphone under Wine with a 25 Hz
# tone playing: every step in the stamps, and how straight they run.
python3 bench/stamp_continuity_bench.py "${LOOPCAP_EXE:-build/mingw/loopcap/loopcap.exe}" \
  "${STAMP_MINUTES:-10}" wine
