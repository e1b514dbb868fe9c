#!/usr/bin/env bash
# build.sh DIR [SANITIZE]: configures and builds one tree with Ninja.
set -euo pipefail
dir=$1; san=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
type=RelWithDebInfo; [ -n "$san" ] && type=Debug
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DSANITIZE="$san" >/dev/null
cmake --build "$root/$dir" --parallel "${JOBS:-$(nproc)}"
