#!/usr/bin/env bash
# The main job, natively on Linux: builds loopcap and aud0, starts a private sound server
# whose loudspeakers echo into the microphone (about 120 ms later, 12 dB quieter), plays
# speech on the loudspeakers and another voice into the microphone, records RUN_SECONDS
# (default 10) of `--stream both --aec auto`, and prints the aud0 summary of the capture
# and how loud the echo still is; build/capture.png is the picture of the capture.
#
# With PULSE_SERVER set, the capture comes from that server as it is: nothing is played.
# Arguments go to loopcap in place of `--stream both --aec auto`. Build and install output
# goes to build/run.log; each step prints one line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mkdir -p build
log="$root/build/run.log"
: >"$log"
step() { echo "== $*" >&2; }
fail() {
  echo "run: failed; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

step "installing what is missing (apt-get)"
bash scripts/setup.sh >>"$log" 2>&1 || fail
step "WebRTC audio processing module (built once, then cached)"
apm_root=$(bash scripts/build-webrtc-apm.sh native 2>>"$log") || fail
step "building loopcap and aud0"
{
  cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWEBRTC_APM_ROOT="$apm_root" &&
    cmake --build build/native -j "$(nproc)" --target loopcap aud0
} >>"$log" 2>&1 || fail

work=$(mktemp -d)
players=()
cleanup() {
  for p in "${players[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  if [ -n "${own_pulse:-}" ]; then pulse_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT

play_loop() {  # sink wav: plays wav on sink over and over, in its own process group
  setsid bash -c "while true; do paplay -d '$1' '$2' || sleep 0.2; done" >/dev/null 2>&1 &
  players+=($!)
}

if [ -z "${PULSE_SERVER:-}" ]; then
  own_pulse=1
  step "starting a private sound server with an echo path and two voices"
  source scripts/pulse-env.sh
  pulse_start "$work/pulse" >>"$log" 2>&1 || fail
  {
    echo_path=$(pactl load-module module-loopback source=spk.monitor sink=micsink \
      latency_msec=120 adjust_time=0 source_dont_move=true sink_dont_move=true)
    echo_input=$(pactl list sink-inputs |
      awk -v m="$echo_path" '/^Sink Input #/{id=substr($3,2)} $0 ~ "Owner Module: "m"$"{print id}')
    pactl set-sink-input-volume "$echo_input" 63%
    espeak-ng -v en-us -s 150 -w "$work/far-raw.wav" "This is the far end, speaking through \
the loudspeakers. Whatever it says comes back into the microphone as an echo, a little later \
and a little quieter, and the echo canceller takes it out again."
    sox "$work/far-raw.wav" -r 48000 -c 1 "$work/far.wav" norm -6 pad 0 0.5
    espeak-ng -v en-gb+f3 -s 140 -w "$work/near-raw.wav" "And this is the near end, talking \
into the microphone."
    sox "$work/near-raw.wav" -r 48000 -c 1 "$work/near.wav" norm -8 pad 0 3
  } >>"$log" 2>&1 || fail
  play_loop spk "$work/far.wav"
  play_loop micsink "$work/near.wav"
  sleep 1
fi

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(--stream both --aec auto)
seconds=${RUN_SECONDS:-10}
step "loopcap ${args[*]} for $seconds s (status lines follow)"
build/native/loopcap/loopcap "${args[@]}" >"$work/capture.aud0" &
capture=$!
sleep "$seconds"
kill -INT "$capture"
status=0
wait "$capture" || status=$?
capture_copy="$root/build/capture.aud0"
cp "$work/capture.aud0" "$capture_copy"
picture="$root/build/capture.png"
step "exit status $status; aud0 summary of $capture_copy (picture: $picture):"
build/native/aud0/aud0 --plot "$picture" "$capture_copy" || true
python3 scripts/echo_report.py "$capture_copy"
exit "$status"
