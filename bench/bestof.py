"""The best (fastest) repetition of each benchmark in a Google Benchmark JSON file."""
import json


def us(b):
    """A benchmark's real time in microseconds."""
    return b["real_time"] * {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[b["time_unit"]]


def best(path):
    """{name: microseconds} of the fastest iteration run of each benchmark."""
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        if b["name"] not in runs or us(b) < runs[b["name"]]:
            runs[b["name"]] = us(b)
    return runs
