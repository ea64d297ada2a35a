#!/usr/bin/env bash
# Sets up the machine, builds every flavour and runs every test:
#   native unit tests, the same under AddressSanitizer+UBSan and under ThreadSanitizer,
#   the mingw-w64 Windows build, the Wine and native end-to-end tests, the Node client's
#   tests, and a short run of
#   every fuzz target, then the release bundles (scripts/release.sh) and their sums.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh

echo "== format check"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

echo "== include layers"
python3 scripts/check-layers.py

echo "== Windows build (mingw-w64)"
bash scripts/build-windows.sh

echo "== WebRTC audio processing module (cached after the first build)"
apm_root=$(bash scripts/build-webrtc-apm.sh)

# The sanitizer builds link the module too (uninstrumented), so the echo-cancelled session
# and the coordinator run under both with the real library.
echo "== AddressSanitizer + UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DWEBRTC_APM_ROOT="$apm_root" >/dev/null
cmake --build build/asan -j "$jobs"
LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE e2e

echo "== ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DWEBRTC_APM_ROOT="$apm_root" \
  >/dev/null
cmake --build build/tsan -j "$jobs"
# Older TSan runtimes cannot map their shadow under high mmap entropy: run without ASLR.
TSAN_OPTIONS="halt_on_error=1" setarch "$(uname -m)" -R \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure -LE e2e

echo "== native build, unit tests and Wine end-to-end tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=ON \
  -DWINDOWS_BUILD_DIR="$root/build/mingw" -DWEBRTC_APM_ROOT="$apm_root" >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native -j "$jobs" --output-on-failure

echo "== Node client: parsers, and end to end against the native programs"
bash clients/node/test.sh build/native/loopcap/loopcap build/native/pointer-relay/pointer-relay

echo "== fuzz targets, ${FUZZ_SECONDS:-20} s each"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

echo "== release bundles"
bash scripts/release.sh
(cd dist && sha256sum -c SHA256SUMS)
check=$(mktemp -d)
tar -C "$check" -xzf dist/desktop-capture-tools-"$(cat VERSION)"-linux-x86_64.tar.gz
[ "$("$check"/desktop-capture-tools-*/bin/loopcap --version)" = "loopcap $(cat VERSION)" ]
rm -rf "$check"
