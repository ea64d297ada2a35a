# Sourced by the scripts and tests that capture audio under Wine on a machine with no sound
# server of its own: starts a private PulseAudio with a null "speaker" sink as the default
# sink and a null "microphone" sink whose monitor is the default source.
#
# pulse_start DIR: starts the server with its socket in DIR and exports PULSE_SERVER.
# pulse_stop DIR: stops it.
pulse_start() {
  local dir=$1
  mkdir -p "$dir"
  export XDG_RUNTIME_DIR="$dir"
  export PULSE_SERVER="unix:$dir/pulse.sock"
  cat >"$dir/ci.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse.sock
load-module module-null-sink sink_name=spk rate=48000 channels=2
load-module module-null-sink sink_name=micsink rate=48000 channels=1
load-module module-null-sink sink_name=drain
set-default-sink spk
set-default-source micsink.monitor
# Without a reader already attached to each monitor, a new capture stream on a monitor
# gets its first packet up to 2 s late; these keep both monitors flowing.
load-module module-loopback source=spk.monitor sink=drain latency_msec=10
load-module module-loopback source=micsink.monitor sink=drain latency_msec=10
PA
  pulseaudio --daemonize=yes --exit-idle-time=-1 -n --file="$dir/ci.pa" \
    --log-target=file:"$dir/pulse.log" --system=false 2>/dev/null
  for _ in $(seq 1 50); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "pulse-env: PulseAudio did not start (see $dir/pulse.log)" >&2
  return 1
}

pulse_stop() {
  pactl exit >/dev/null 2>&1 || true
}
