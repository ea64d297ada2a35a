#!/usr/bin/env bash
# Builds the release bundles into dist/, versioned from the VERSION file:
#   desktop-capture-tools-<version>-windows-x86_64.zip  stripped loopcap.exe,
#       pointer-relay.exe and aud0.exe (each imports only Windows' own DLLs; checked here)
#   desktop-capture-tools-<version>-linux-x86_64.tar.gz  the native programs, stripped, and
#       in debs/ the Debian 12 packages they need at run time beyond the base system
#   SHA256SUMS
# Each bundle carries VERSION, a README.txt and in NOTICES/ the copyright and licence of
# every library linked into its programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
log() { echo "release: $*" >&2; }

version=$(head -n 1 VERSION)
bash scripts/setup.sh >&2

log "building for Windows (build/mingw) and natively (build/release)"
bash scripts/build-windows.sh --target loopcap pointer-relay aud0 >&2
apm_native=$(bash scripts/build-webrtc-apm.sh native)
apm_mingw=$(bash scripts/build-webrtc-apm.sh mingw)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DWEBRTC_APM_ROOT="$apm_native" >/dev/null
cmake --build build/release -j "$(nproc)" --target loopcap pointer-relay aud0 >&2

# The sources the audio processing module (and, for Windows, abseil) were built from.
apm_sources=$(dirname "$apm_native")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p dist

# Debian's copyright files name the common licences by path; the bundle carries their texts.
add_common_licences() {  # notices directory
  grep -ho '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' "$1"/* | sort -u |
    while read -r licence; do
      [ -f "$licence" ] && cp "$licence" "$1/common-licence.$(basename "$licence")"
    done
  return 0
}

readme() {  # platform: the bundle's README.txt
  cat <<EOF
desktop-capture-tools $version for $1

loopcap        records system audio and the microphone as 16 kHz mono AUD0 records
pointer-relay  reports the desktop's mouse events as JSON lines
aud0           inspects, converts and draws AUD0 captures

Each program prints its version with --version. NOTICES/ holds the copyright and licence
of every library linked into the programs. SHA256SUMS beside the bundle lists its sum.
EOF
}

# --- Windows --------------------------------------------------------------------------
win="desktop-capture-tools-$version-windows-x86_64"
mkdir -p "$stage/$win/NOTICES"
# What a Windows installation always has; anything else would have to ship beside the exe.
system_dlls='^(kernel32|user32|msvcrt|ole32|avrt|mfplat|winmm|advapi32)\.dll$'
for program in loopcap pointer-relay aud0; do
  exe="$stage/$win/$program.exe"
  x86_64-w64-mingw32-strip -o "$exe" "build/mingw/$program/$program.exe"
  while read -r dll; do
    if ! [[ "${dll,,}" =~ $system_dlls ]]; then
      log "$program.exe imports $dll, which Windows does not have"
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
done
cp "$apm_sources/source/debian/copyright" "$stage/$win/NOTICES/webrtc-audio-processing.copyright"
cp "$apm_sources/abseil-source/LICENSE" "$stage/$win/NOTICES/abseil.LICENSE"
cp "$apm_sources/abseil-source/debian/copyright" "$stage/$win/NOTICES/abseil.copyright"
# The C++ runtime and the threads library are linked in statically.
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/$win/NOTICES/gcc-runtime.copyright"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/$win/NOTICES/mingw-w64-runtime.copyright"
add_common_licences "$stage/$win/NOTICES"
cp VERSION "$stage/$win/VERSION"
readme "Windows x86-64" >"$stage/$win/README.txt"
rm -f "dist/$win.zip"
(cd "$stage" && python3 -m zipfile -c "$root/dist/$win.zip" "$win")

# --- Linux ----------------------------------------------------------------------------
lin="desktop-capture-tools-$version-linux-x86_64"
mkdir -p "$stage/$lin/bin" "$stage/$lin/NOTICES" "$stage/$lin/debs"
for program in loopcap pointer-relay aud0; do
  strip -o "$stage/$lin/bin/$program" "build/release/$program/$program"
done
# The packages of the shared libraries the programs load, less what every Debian system has.
mapfile -t packages < <(
  for program in loopcap pointer-relay aud0; do
    objdump -p "$stage/$lin/bin/$program" | awk '/NEEDED/ {print $2}'
  done | sort -u | while read -r library; do
    dpkg -S "*/x86_64-linux-gnu/$library" 2>/dev/null | cut -d: -f1 | grep -v -- '-dev$' |
      head -n 1
  done | sort -u | grep -v -E '^(libc6|libgcc-s1|libstdc\+\+6)$')
# apt fetches as its own user where it can.
chmod 755 "$stage" "$stage/$lin"
chmod 777 "$stage/$lin/debs"
(cd "$stage/$lin/debs" && apt-get download "${packages[@]}" >&2)
chmod 755 "$stage/$lin/debs"
for package in "${packages[@]}"; do
  cp "/usr/share/doc/$package/copyright" "$stage/$lin/NOTICES/$package.copyright"
done
cp "$apm_sources/source/debian/copyright" "$stage/$lin/NOTICES/webrtc-audio-processing.copyright"
add_common_licences "$stage/$lin/NOTICES"
printf '%s\n' "${packages[@]}" >"$stage/$lin/debs/PACKAGES"
cp VERSION "$stage/$lin/VERSION"
{
  readme "Linux x86-64 (Debian 12 and alike)"
  echo
  echo "debs/ holds the Debian packages the programs need at run time (listed in"
  echo "debs/PACKAGES); a desktop has most of them. To install what is missing:"
  echo "  sudo apt-get install ./debs/*.deb"
} >"$stage/$lin/README.txt"
tar -C "$stage" -czf "dist/$lin.tar.gz" "$lin"

(cd dist && sha256sum "$win.zip" "$lin.tar.gz" >SHA256SUMS)
for bundle in "dist/$win.zip" "dist/$lin.tar.gz"; do
  log "$bundle: $(du -h "$bundle" | cut -f1)"
done
cat dist/SHA256SUMS
