#!/usr/bin/env bash
# Builds every libFuzzer target (clang, AddressSanitizer, UBSan) into build/fuzz and runs
# each for SECONDS (default 60) from its seed corpus in tests/fuzz/corpus/<target>/. New
# inputs go to a scratch corpus outside the repository; a crash leaves its input in
# build/fuzz/artifacts/ and fails the script. Figures per target go to stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
bash scripts/setup.sh
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DBUILD_TESTING=OFF -DBUILD_FUZZERS=ON >/dev/null
targets=(loopcap_command_line_fuzz pointer_relay_options_fuzz pointer_relay_line_fuzz
         aud0_inspector_fuzz frame_cutter_fuzz aec_coordinator_fuzz lag_aligner_fuzz
         reconnect_policy_fuzz)
if ! cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}" >build/fuzz/build.log 2>&1; then
  echo "fuzz: the targets do not build; see build/fuzz/build.log" >&2
  grep -E -A3 'error' build/fuzz/build.log | head -40 >&2
  exit 1
fi
mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  scratch="build/fuzz/corpus/$target"
  mkdir -p "$scratch"
  log="build/fuzz/$target.log"
  # The coordinator's target runs about 75 inputs a second, the slowest by far; at 20 s a
  # latch it found within a few hundred inputs had gone unseen for sessions.
  budget=$seconds
  [[ $target == aec_coordinator_fuzz ]] && budget=$((seconds * 3))
  if ! build/fuzz/tests/fuzz/"$target" -max_total_time="$budget" -print_final_stats=1 \
      -artifact_prefix=build/fuzz/artifacts/"$target"- -timeout=10 -rss_limit_mb=2048 \
      "$scratch" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz: $target failed; see $log and build/fuzz/artifacts/" >&2
    tail -30 "$log" >&2
    exit 1
  fi
  python3 - "$target" "$log" <<'PY'
import re, sys
target, log = sys.argv[1:]
text = open(log, errors="replace").read()
def stat(name):
    m = re.search(rf"stat::{name}:\s+(\d+)", text)
    return int(m.group(1)) if m else 0
cov = re.findall(r"cov: (\d+) ft: (\d+)", text)
edges, features = cov[-1] if cov else ("0", "0")
print(f"fuzz: {target}: {stat('number_of_executed_units')} runs, "
      f"{stat('average_exec_per_sec')}/s, {edges} edges, {features} features, "
      f"peak {stat('peak_rss_mb')} MB")
PY
done
