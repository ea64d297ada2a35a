#!/usr/bin/env bash
# Builds WebRTC's audio processing module as a static library from the sources of Debian's
# libtgowt package and prints the install prefix. The sources and the build are cached
# outside the repository, keyed by the source version, so only the first run pays for them
# (about 5 minutes on two cores). WEBRTC_APM_REFRESH=1 looks for a newer source version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${PROJECT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/desktop-capture-tools}
log() { echo "build-webrtc-apm: $*" >&2; }

current="$cache/webrtc-apm/current"
if [ -z "${WEBRTC_APM_REFRESH:-}" ] && [ -f "$current/native/lib/libwebrtc_apm.a" ]; then
  echo "$current/native"
  exit 0
fi

bash "$root/scripts/setup.sh" >&2

# A private apt configuration that adds bookworm's source packages, leaving the machine's
# own sources untouched.
apt_dir="$cache/apt-src"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
apt-get "${apt_opts[@]}" update >&2
version=$(apt-cache "${apt_opts[@]}" showsrc libtgowt | awk '/^Version:/ {print $2; exit}')
[ -n "$version" ] || { log "no libtgowt source package found"; exit 1; }
key="$cache/webrtc-apm/$version"

if [ ! -d "$key/source/src" ]; then
  log "fetching libtgowt $version"
  work=$(mktemp -d)
  (cd "$work" && apt-get "${apt_opts[@]}" source libtgowt >&2)
  mkdir -p "$key"
  rm -rf "$key/source"
  mv "$work"/libtgowt-*/ "$key/source"
  rm -rf "$work"
fi

if [ ! -f "$key/native/lib/libwebrtc_apm.a" ]; then
  log "building the native library (a few minutes, once)"
  cmake -S "$root/cmake/webrtc-apm" -B "$key/build-native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DWEBRTC_SOURCE_DIR="$key/source/src" -DCMAKE_INSTALL_PREFIX="$key/native" >&2
  cmake --build "$key/build-native" -j "$(nproc)" >&2
  cmake --install "$key/build-native" >&2
fi

ln -sfn "$key" "$current"
echo "$current/native"
