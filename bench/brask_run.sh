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
bench="$build/bench/brask_bench"
[ -x "$bench" ] || { echo "brask_run.sh: $bench is not built" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json \
  --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_min_time="${MIN_TIME:-0.2}" \
  --benchmark_enable_random_interleaving=true "$@" >/dev/null
python3 - "$out" <<'PY'
import json, sys
def us(b):
    return b["real_time"] * {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[b["time_unit"]]
best = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration": continue
    if b["name"] not in best or us(b) < us(best[b["name"]]): best[b["name"]] = b
t = {}
for name, b in best.items():
    kind, luns = name.split("/")[:2]
    t[(kind, int(luns))] = us(b)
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
