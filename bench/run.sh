#!/usr/bin/env bash
# run.sh [BUILD_DIR] [extra benchmark flags...]: runs the driver's
# benchmarks (built in BUILD_DIR, default build/) and prints each figure
# with its ratio to the lock floor measured in the same run, and the checks
# against the targets; then, when they are built, the IPathMgmt benchmarks
# through the marshalling (tarnwell_run.sh, without the extra flags).
#
# Each benchmark runs REPETITIONS times (default 5) for at least MIN_TIME
# seconds (default 0.2), the runs of all of them interleaved at random, and
# the best run counts: on a machine that other work shares, the best run is
# the one that other work disturbed least.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
bench="$build/bench/driver_io_bench"
[ -x "$bench" ] || { echo "run.sh: $bench is not built (cmake --build $build --target driver_io_bench)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json \
  --benchmark_repetitions="${REPETITIONS:-5}" --benchmark_min_time="${MIN_TIME:-0.2}" \
  --benchmark_enable_random_interleaving=true "$@" >/dev/null
python3 - "$out" <<'PY'
import json, sys, collections
def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale
best = {}  # the fastest repetition of each benchmark
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration":
        continue
    if b["name"] not in best or ns(b) < ns(best[b["name"]]):
        best[b["name"]] = b
runs = list(best.values())
names = {1: "FailOverOnly", 2: "RoundRobin", 3: "RoundRobinSubset", 4: "LeastQueueDepth", 5: "WeightedPaths", 8: "AutoAssigned"}
floor = next(ns(b) for b in runs if b["name"] == "BM_LockFloor")
reps = max(b.get("repetitions", 1) for b in runs)
print(f"best of {reps} run(s) of each benchmark")
print(f"lock floor (uncontended acquire + release): {floor:.1f} ns")
print()
print("DsmLBGetPath, ns per call (ratio to the floor)")
table = collections.defaultdict(dict)
for b in runs:
    if b["name"].startswith("BM_LBGetPath/"):
        _, policy, paths = b["name"].split("/")
        table[int(policy)][int(paths)] = ns(b)
cols = sorted({p for row in table.values() for p in row})
print(f"{'policy':18}" + "".join(f"{c:>16}" for c in cols))
for policy in sorted(table):
    print(f"{names[policy]:18}" + "".join(f"{table[policy][c]:9.1f} ({table[policy][c] / floor:4.1f})" for c in cols))
print()
trip = {}
allocs = 0.0
for b in runs:
    if b["name"].startswith("BM_RoundTrip/"):
        _, policy, outstanding, order = b["name"].split("/")
        trip[(int(policy), int(outstanding), int(order))] = ns(b)
        allocs = max(allocs, b.get("pool_allocs_per_io", 0.0))
print("round trip (categorize, get path, set completion, completion), 4 paths, ns per I/O")
ok = True
budget = 2 * 3 * floor
for (policy, outstanding, order), t in sorted(trip.items()):
    ok &= t <= budget
    print(f"  {names[policy]:18} outstanding {outstanding:5} {'out of order' if order else 'in order':12}: "
          f"{t:8.1f} ns  {t / floor:5.1f} floors  {t / (3 * floor):4.2f} x three floors [{'ok' if t <= budget else 'OVER'}]")
print(f"  target: at most 2 x three lock floors ({budget:.1f} ns): {'met' if ok else 'NOT met'}")
print("  1 against 1024 requests in flight (target: within 10%)")
for policy in sorted({k[0] for k in trip}):
    for order in (0, 1):
        a, b = trip.get((policy, 1, order)), trip.get((policy, 1024, order))
        if a and b:
            d = (b - a) / a * 100
            print(f"    {names[policy]:18} {'out of order' if order else 'in order':12}: {a:8.1f} -> {b:8.1f} ns "
                  f"({d:+5.1f}%) [{'ok' if abs(d) <= 10 else 'OVER'}]")
print()
print(f"pool allocations per I/O besides the tracking lookaside: {allocs:g} (target 0)")
print()
print("round trip of one request at a time by paths of the LUN, ns per I/O (ratio to the floor)")
bypaths = collections.defaultdict(dict)
for b in runs:
    if b["name"].startswith("BM_RoundTripPaths/"):
        _, policy, paths = b["name"].split("/")
        bypaths[int(policy)][int(paths)] = ns(b)
cols = sorted({p for row in bypaths.values() for p in row})
print(f"{'policy':18}" + "".join(f"{str(c) + ' paths':>16}" for c in cols))
for policy in sorted(bypaths):
    print(f"{names[policy]:18}" + "".join(f"{bypaths[policy][c]:9.1f} ({bypaths[policy][c] / floor:4.1f})" for c in cols))
print()
def scale(prefix, counter, unit, what):
    series = {}
    for b in runs:
        if b["name"].startswith(prefix + "/"):
            series[int(b["name"].split("/")[1])] = b
    if not series:
        return
    print(what)
    for luns in sorted(series):
        b = series[luns]
        print(f"  {luns:5} LUNs: {ns(b) / 1e3:10.1f} us in all ({ns(b) / floor:9.0f} floors), "
              f"{b[counter]:8.1f} ns {unit} ({b[counter] / floor:6.1f} floors)")
    lo, hi = min(series), max(series)
    r = series[hi][counter] / series[lo][counter]
    print(f"  {unit} at {hi} against {lo} LUNs: x{r:4.2f} (target: within 1.5) [{'ok' if r <= 1.5 else 'OVER'}]")
scale("BM_Claim", "ns_per_path", "per path", "claim of LUNs with 8 paths each, one nexus after the other")
scale("BM_NexusFailure", "ns_per_lun", "per LUN", "lock hold of a nexus failure, LUNs of 8 paths on the nexus")
scale("BM_NexusRecovery", "ns_per_lun", "per LUN", "lock holds of the nexus's recovery (verification, back in use)")
print()
print("threads: aggregate throughput (I/O per s) and its ratio to one thread (target at 16 threads: 70%)")
threads = collections.defaultdict(dict)
for b in runs:
    if b["name"].startswith("BM_Threads/"):
        parts = b["name"].split("/")
        mode = int(parts[1])
        n = int(next(p for p in parts if p.startswith("threads:")).split(":")[1])
        threads[mode][n] = b["items_per_second"]
for mode in sorted(threads):
    series = threads[mode]
    base = series.get(1)
    label = "one LUN per thread" if mode else "one LUN"
    for n in sorted(series):
        r = series[n] / base if base else 0
        mark = "" if n != 16 else (" [ok]" if r >= 0.7 else " [UNDER 70%]")
        print(f"  {label:20} {n:2} threads: {series[n]:12.0f} I/O/s  {1e9 / series[n]:7.1f} ns per I/O  x{r:4.2f}{mark}")
PY
if [ -x "$build/bench/pathmgmt_bench" ]; then
  echo
  "$root/bench/tarnwell_run.sh" "$build"
fi
