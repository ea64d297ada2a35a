#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the end-to-end runs need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # native build and tests
  cmake ninja-build g++ pkg-config clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libsoxr-dev
  # the fuzz targets: clang's libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # the echo canceller's benchmark measures it against speexdsp's and the older WebRTC's
  libspeexdsp-dev libwebrtc-audio-processing-dev
  # aud0 --plot draws with cairo
  libcairo2-dev
  # WebRTC's audio processing module is built from Debian's sources (scripts/build-webrtc-apm.sh)
  dpkg-dev libabsl-dev
  # Windows cross build (the posix thread model gives std::thread/mutex/future)
  g++-mingw-w64-x86-64-posix
  # end-to-end runs of the Windows programs
  wine wine64 xvfb xdotool x11-utils python3 gstreamer1.0-plugins-base
  # the native Linux builds: loopcap over PulseAudio's client library, pointer-relay over
  # X11's RECORD extension
  libpulse-dev libx11-dev libxtst-dev
  # a private sound server for the end-to-end capture runs, and voices for the main job
  pulseaudio pulseaudio-utils sox espeak-ng
  # a private PipeWire (with its session manager, its PulseAudio server and a session bus)
  # for the end-to-end runs on a PipeWire desktop's sound server
  pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# The Node client's tests need Node.js and npm: Debian's, unless the machine has its own (a
# Node.js that bundles npm conflicts with Debian's npm package).
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -o DPkg::Lock::Timeout=900 >/dev/null
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}" >/dev/null
