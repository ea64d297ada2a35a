#!/usr/bin/env bash
# Builds WebRTC's audio processing module as a static library from the sources of Debian's
# libtgowt package and prints the install prefix:
#   build-webrtc-apm.sh [native|mingw]
# mingw also builds abseil from Debian's abseil sources with the cross compiler into the
# same prefix. The sources and builds are cached outside the repository, keyed by the
# source version, so only the first run pays for them (about 2 minutes natively, 5 with
# mingw, on two cores). WEBRTC_APM_REFRESH=1 looks for a newer source version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${PROJECT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/desktop-capture-tools}
log() { echo "build-webrtc-apm: $*" >&2; }

flavour=${1:-native}
case "$flavour" in native|mingw) ;; *) log "usage: build-webrtc-apm.sh [native|mingw]"; exit 2 ;; esac
current="$cache/webrtc-apm/current"
# What the library is built from besides the sources: a cached build from other inputs (a
# file added to sources.txt) is built again, incrementally.
inputs=$(cat "$root"/cmake/webrtc-apm/* | sha256sum | cut -c1-16)
built_from() { cat "$1/inputs" 2>/dev/null || true; }
if [ -z "${WEBRTC_APM_REFRESH:-}" ] && [ -f "$current/$flavour/lib/libwebrtc_apm.a" ] &&
   [ "$(built_from "$current/$flavour")" = "$inputs" ]; then
  echo "$current/$flavour"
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

apm_args=()
if [ "$flavour" = mingw ]; then
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake")
  if [ ! -f "$key/mingw/lib/cmake/absl/abslConfig.cmake" ]; then
    if [ ! -d "$key/abseil-source" ]; then
      log "fetching abseil"
      work=$(mktemp -d)
      (cd "$work" && apt-get "${apt_opts[@]}" source abseil >&2)
      mv "$work"/abseil-*/ "$key/abseil-source"
      rm -rf "$work"
    fi
    log "building abseil with mingw-w64 (once)"
    cmake -S "$key/abseil-source" -B "$key/build-abseil-mingw" -G Ninja "${toolchain[@]}" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON \
      -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$key/mingw" >&2
    cmake --build "$key/build-abseil-mingw" -j "$(nproc)" >&2
    cmake --install "$key/build-abseil-mingw" >&2
  fi
  apm_args=("${toolchain[@]}" -Dabsl_DIR="$key/mingw/lib/cmake/absl")
fi

if [ ! -f "$key/$flavour/lib/libwebrtc_apm.a" ] || [ "$(built_from "$key/$flavour")" != "$inputs" ]; then
  log "building the $flavour library (a few minutes, once)"
  cmake -S "$root/cmake/webrtc-apm" -B "$key/build-$flavour" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "${apm_args[@]}" -DWEBRTC_SOURCE_DIR="$key/source/src" -DCMAKE_INSTALL_PREFIX="$key/$flavour" >&2
  cmake --build "$key/build-$flavour" -j "$(nproc)" >&2
  cmake --install "$key/build-$flavour" >&2
  echo "$inputs" >"$key/$flavour/inputs"
fi

ln -sfn "$key" "$current"
echo "$current/$flavour"
