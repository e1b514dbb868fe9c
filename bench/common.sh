# Sourced by the bench/*_run.sh scripts: bench_json NAME BUILD_DIR [flags...]
# runs BUILD_DIR/bench/NAME with repetitions interleaved at random
# (REPETITIONS, MIN_TIME) and leaves its JSON results in $out (removed at
# exit). bestof.py beside this file reads the best run of each benchmark.
bench_json() {
  local name=$1 build=$2
  shift 2
  local bench="$build/bench/$name"
  [ -x "$bench" ] || { echo "$(basename "$0"): $bench is not built" >&2; exit 1; }
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  "$bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json \
    --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_min_time="${MIN_TIME:-0.2}" \
    --benchmark_enable_random_interleaving=true "$@" >/dev/null
}
