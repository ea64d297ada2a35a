#!/usr/bin/env bash
# Sets up the machine and cross-builds the Windows programs into build/mingw, with WebRTC's
# audio processing module (built once and cached by scripts/build-webrtc-apm.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
apm_root=$(bash scripts/build-webrtc-apm.sh mingw)
cmake -S . -B build/mingw -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DWEBRTC_APM_ROOT="$apm_root" >/dev/null
cmake --build build/mingw -j "$(nproc)" "$@"
