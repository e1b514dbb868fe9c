#!/usr/bin/env bash
# Builds and runs every test: the plain build, then the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests
# under ThreadSanitizer, and last every parser's libFuzzer target for a
# bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

echo "== plain build"
"$root/scripts/build.sh" build
(cd "$root/build" && ctest --output-on-failure -j "$jobs" -LE soak)
(cd "$root/build" && ctest --output-on-failure -L soak)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" build-asan address
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs")

echo "== ThreadSanitizer (concurrency tests)"
"$root/scripts/build.sh" build-tsan thread
export TSAN_OPTIONS=halt_on_error=1
(cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" -L concurrency --no-tests=ignore)

echo "== libFuzzer targets"
"$root/scripts/fuzz.sh"
