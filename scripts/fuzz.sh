#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds every libFuzzer target with clang (AddressSanitizer
# + UBSan) in build-fuzz and runs each for SECONDS (default: FUZZ_SECONDS or
# 15) from its seed corpus. A crash, leak or sanitizer report fails the run
# and leaves the input that caused it in build-fuzz/crashes/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-${FUZZ_SECONDS:-15}}
dir=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKMP_FUZZ=ON -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target fuzz_all
mkdir -p "$dir/crashes"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
shopt -s nullglob
targets=("$dir"/fuzz_targets/*.txt)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
pids=(); names=()
for f in "${targets[@]}"; do
  read -r exe seeds < "$f"
  name=$(basename "$exe")
  work=$(mktemp -d)
  [ -n "${seeds:-}" ] && [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  ( "$exe" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/crashes/$name-" "$work" > "$dir/$name.log" 2>&1; rc=$?; rm -rf "$work"; exit $rc ) &
  pids+=($!); names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/${names[$i]}.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz ${names[$i]}: ok, $runs inputs in ${secs}s"
  else
    echo "fuzz ${names[$i]}: FAILED (log: $dir/${names[$i]}.log)"; tail -40 "$dir/${names[$i]}.log"; failed=1
  fi
done
exit $failed
