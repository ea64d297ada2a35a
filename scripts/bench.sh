#!/usr/bin/env bash
# Builds optimised and runs the benchmarks; figures go to stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
apm_root=$(bash scripts/build-webrtc-apm.sh)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF -DWEBRTC_APM_ROOT="$apm_root" >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
build/bench/bench/pointer_relay_bench "$@"
build/bench/bench/loopcap_bench "$@"
build/bench/bench/capture_path_bench 600
build/bench/bench/capture_path_bench 600 --stalled
build/bench/bench/aec_bench
# An hour of both sessions in simulated time: memory, and every frame accounted for.
build/bench/bench/soak_bench 60
# The native program against a private PulseAudio and a private PipeWire: CPU against
# parec, latency, and how straight the stamps run.
python3 bench/pulse_capture_bench.py build/bench/loopcap/loopcap 20
# Ten real minutes of both streams with echo cancellation on each server, a tone on each:
# every step in the stamps, and whether the tone's phase says audio was lost there.
python3 bench/stamp_continuity_bench.py build/bench/loopcap/loopcap 10
# The echo-cancelled session over a real echo path, beside the sound server's own canceller.
python3 bench/pulse_echo_cancel_bench.py build/bench/loopcap/loopcap 120
# A minute of pink noise over real echo paths on both servers: echo removal every 5 s.
python3 bench/echo_path_windows_bench.py build/bench/loopcap/loopcap 60 120 250
# Reverberant rooms on PipeWire (RT60 0.2, 0.4 and 0.7 s at 120 and 250 ms): echo removal,
# the near voice in double talk, and a 60 ms stall of the server mid-run.
for rt60 in 0.2 0.4 0.7; do
  python3 bench/room_echo_path_bench.py build/bench/loopcap/loopcap "$rt60" 120 250
done
