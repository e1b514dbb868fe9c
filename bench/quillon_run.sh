#!/usr/bin/env bash
# quillon_run.sh [BUILD_DIR] [extra benchmark flags...]: runs quillon_bench
# and prints, per configuration, ZantorGetAllDiskInfoEx against the WMI
# enumeration of the same objects alone (the floor: a program's ExecQuery
# and Next in batches of 64) of the same run, the check against the target
# (at most 2x the floor) and the cost per LUN x path (linear when it stays
# flat as LUNs and paths grow).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
. "$root/bench/common.sh"
bench_json quillon_bench "$build" "$@"
PYTHONPATH="$root/bench" python3 - "$out" <<'PY'
import sys
from bestof import best as best_of
best = best_of(sys.argv[1])
floor, one, lib = {}, {}, {}
for name, b in best.items():  # b: microseconds
    parts = name.split("/")
    luns, paths = int(parts[1]), int(parts[2])
    if parts[0] == "BM_Enumeration":
        (floor if int(parts[3]) == 64 else one)[(luns, paths)] = b
    elif parts[0] == "BM_GetAllDiskInfo":
        lib[(luns, paths)] = b
ok = True
print("ms per call (ratio to the floor); us per LUN x path in brackets")
for key in sorted(lib):
    luns, paths = key
    f, t = floor[key], lib[key]
    print(f"{luns:5} LUNs x {paths} paths: floor {f/1e3:7.2f} [{f/luns/paths:5.2f}]"
          f"   one at a time {one[key]/1e3:7.2f}   ZantorGetAllDiskInfoEx {t/1e3:7.2f} [{t/luns/paths:5.2f}] ({t/f:4.2f})")
    if t / f > 2.0: ok = False
print("target (at most 2x the floor):", "met" if ok else "MISSED")
PY
