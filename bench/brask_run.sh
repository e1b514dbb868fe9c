#!/usr/bin/env bash
# brask_run.sh [BUILD_DIR] [extra benchmark flags...]: runs brask_bench and
# prints, per number of LUNs (eight paths each), brask lun list and the
# all-LUN brask path list against the library calls they make in the same
# run, the check against the target (at most 1.5x) and the cost per LUN x
# path (linear when it stays flat as the LUNs grow).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
. "$root/bench/common.sh"
bench_json brask_bench "$build" "$@"
PYTHONPATH="$root/bench" python3 - "$out" <<'PY'
import sys
from bestof import best as best_of
best = best_of(sys.argv[1])
t = {}
for name, b in best.items():  # b: microseconds
    kind, luns = name.split("/")[:2]
    t[(kind, int(luns))] = b
ok = True
print("ms per run (ratio to the library calls); us per LUN x path in brackets")
for what in ("LunList", "PathList"):
    per = []
    for luns in sorted({k[1] for k in t if k[0] == "BM_Brask" + what}):
        b, l = t[("BM_Brask" + what, luns)], t[("BM_Library" + what, luns)]
        per.append(b / luns / 8)
        print(f"{what:8} {luns:5} LUNs x 8 paths: brask {b/1e3:8.2f} [{b/luns/8:6.2f}]   library {l/1e3:8.2f}   ({b/l:4.2f})")
        if b / l > 1.5: ok = False
    if len(per) > 1:
        print(f"{what:8} per LUN x path, largest against smallest: x{per[-1]/per[0]:.2f}")
print("target (at most 1.5x the library calls):", "met" if ok else "MISSED")
PY
