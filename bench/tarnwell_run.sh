#!/usr/bin/env bash
# tarnwell_run.sh [BUILD_DIR] [extra benchmark flags...]: runs the IPathMgmt
# benchmarks and prints each enumeration made through the marshalling from
# another host against the same call in the service's process, in the same
# run, with the check against the target (1024 LUNs of 8 paths: at most 2x)
# and the cost per LUN (linear when it stays flat as LUNs grow):
#   pathmgmt_bench   a service with canned records (REPETITIONS runs, the best counts)
#   tarnwell_bench   the real service on a lab host, when built (one run: a
#                    minute or more per enumeration of every LUN's paths)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
. "$root/bench/common.sh"
bench_json pathmgmt_bench "$build" "$@"
canned=$(mktemp)
cp "$out" "$canned"
real=$(mktemp)
trap 'rm -f "$out" "$canned" "$real"' EXIT
if [ -x "$build/bench/tarnwell_bench" ]; then
  "$build/bench/tarnwell_bench" --benchmark_format=json --benchmark_out="$real" --benchmark_out_format=json \
    --benchmark_min_time=0 "$@" >/dev/null
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$root/bench" python3 - "$canned" "$real" <<'PY'
import os, sys
from bestof import best as best_of
ok = True
for path, title, local in ((sys.argv[1], "IPathMgmt with canned records (pathmgmt_bench)", "BM_InProcess"),
                           (sys.argv[2], "Tarnwell on a lab host (tarnwell_bench)", "BM_InService")):
    if os.path.getsize(path) == 0:
        continue
    best = best_of(path)
    print(title)
    print(f"  {'call':18} {'LUNs':>5} {'in process':>12} {'from host2':>12} {'ratio':>6} {'us per LUN from host2':>22}")
    for name in sorted(best, key=lambda n: (n.split("/")[1], int(n.split("/")[2]))):
        kind, call, luns = name.split("/")
        if kind != "BM_Remote" or f"{local}/{call}/{luns}" not in best:
            continue
        here, there = best[f"{local}/{call}/{luns}"], best[name]
        r = there / here
        mark = ""
        if int(luns) == 1024:
            mark = " [ok]" if r <= 2 else " [OVER 2]"
            ok &= r <= 2
        print(f"  {call:18} {luns:>5} {here / 1e3:9.2f} ms {there / 1e3:9.2f} ms {r:6.2f} {there / int(luns):19.1f} us{mark}")
print("target (1024 LUNs of 8 paths: at most 2x the call in the service's process):", "met" if ok else "MISSED")
PY
