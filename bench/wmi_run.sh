#!/usr/bin/env bash
# wmi_run.sh [BUILD_DIR] [extra benchmark flags...]: runs wmi_bench and
# prints, per LUN, a program's enumeration of ZANTOR_LUNINFO through the
# channel's socket at each batch size against the in-process floor (blocks
# built and decoded) of the same run, with the check against the target
# (1024 LUNs of 8 paths: at most 2x the floor at batches of 64 or more)
# and the cost per LUN x
# path (linear when it stays flat as LUNs and paths grow).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
. "$root/bench/common.sh"
bench_json wmi_bench "$build" "$@"
PYTHONPATH="$root/bench" python3 - "$out" <<'PY'
import sys
from bestof import best as best_of
best = best_of(sys.argv[1])
floor, prog = {}, {}
for name, b in best.items():  # b: microseconds
    parts = name.split("/")
    luns, paths = int(parts[1]), int(parts[2])
    if parts[0] == "BM_Floor": floor[(luns, paths)] = b / luns
    elif parts[0] == "BM_Program": prog[(luns, paths, int(parts[3]))] = b / luns
ok = True
print("us per LUN (ratio to the floor); per LUN x path in brackets")
for (luns, paths), f in sorted(floor.items()):
    row = f"{luns:5} LUNs x {paths} paths: floor {f:7.2f} [{f / paths:6.2f}]"
    for (l, p, batch), t in sorted(prog.items()):
        if (l, p) != (luns, paths): continue
        row += f"   batch {batch:3}: {t:7.2f} ({t / f:4.2f})"
        if (luns, paths) == (1024, 8) and batch >= 64 and t / f > 2.0: ok = False
    print(row)
print("target (1024 LUNs x 8 paths: at most 2x the floor at batches of 64 or more):", "met" if ok else "MISSED")
PY
