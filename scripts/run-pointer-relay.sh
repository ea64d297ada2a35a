#!/usr/bin/env bash
# Sets up the machine, builds the Windows programs and runs pointer-relay.exe
# under Wine on a virtual display, printing its lines. A little scripted mouse activity
# shows every kind of line; it runs for RUN_SECONDS (default 10), or until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/build-windows.sh >/dev/null

source scripts/wine-env.sh
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
xvfb=$!
read -r display <&3
export DISPLAY=":$display"
wine_prepare_prefix
# A wineserver left from a run without this display would give the hook no X input.
wine_fresh_server

wine build/mingw/pointer-relay/pointer-relay.exe "$@" &
relay=$!
cleanup() {
  kill -INT "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

# Input sent before Wine's virtual desktop exists is lost.
for _ in $(seq 1 100); do
  xdotool search --name 'Wine desktop' >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 0.5
xdotool mousemove 200 150 sleep 0.2 click 1 sleep 0.2 click 3 sleep 0.2 click 5 \
  sleep 0.2 mousedown 1 mousemove 260 190 sleep 0.1 mouseup 1 2>/dev/null || true

sleep "${RUN_SECONDS:-10}"
