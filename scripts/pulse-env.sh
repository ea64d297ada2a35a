# Sourced by the scripts and tests that capture audio on a machine with no sound server of
# their own: starts a private PulseAudio (scripts/private-pulse.pa) with a null "speaker"
# sink as the default sink and a null "microphone" sink whose monitor is the default source.
#
# pulse_start DIR: starts the server with its socket in DIR and exports PULSE_SERVER.
# pulse_stop: stops it and waits until it has gone.
pulse_start() {
  local dir=$1
  pulse_dir=$dir
  mkdir -p "$dir"
  export XDG_RUNTIME_DIR="$dir"
  export PULSE_SERVER="unix:$dir/pulse.sock"
  sed "s|@DIR@|$dir|g" "$(dirname "${BASH_SOURCE[0]}")/private-pulse.pa" >"$dir/ci.pa"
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
  local pid=""
  [ -f "${pulse_dir:-}/pulse/pid" ] && pid=$(cat "$pulse_dir/pulse/pid")
  pactl exit >/dev/null 2>&1 || true
  # The server removes its own files as it exits; a caller that removes the directory at
  # once races it ("Directory not empty"), so this returns once the server has gone.
  [ -n "$pid" ] || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}
