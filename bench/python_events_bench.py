"""The Python module's event path, measured side by side in one run.

1. Appends: `Event(stream, kind, source)` then `EventStore.append` from
   Python, against the same appends made by the C++ store
   (bench_append_rate_bench), on tmpfs; prints the ratio (target >= 0.95),
   of wall time and of CPU time (steadier on a loaded machine).
2. Reads: `read_all` of 100,000 events that cycle through every event kind,
   touching `kind` of each; prints events per second (target >= 250,000).

    python bench/python_events_bench.py [--bin build/bench_append_rate_bench] [--appends N]

Run it with the Python that has the module built from this tree.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

from _velk_core import Event, EventStore

ROOT = pathlib.Path(__file__).resolve().parents[1]
KIND = {"type": "ToolCallCompleted",
        "data": {"call_id": "call-1", "result": "total 0\ndrwxr-xr-x 2 user user 40 Mar  1 12:00 .",
                 "result_preview": "total 0", "is_error": False, "duration_ms": 7}}


def python_rate(path, n):
    store = EventStore(path)
    t0, c0 = time.perf_counter(), time.process_time()
    for _ in range(n):
        store.append(Event("bench", KIND, "agent"))
    return n / (time.perf_counter() - t0), n / (time.process_time() - c0)


def cpp_rate(binary, path, n):
    out = subprocess.run([binary, path, str(n)], check=True, capture_output=True, text=True).stdout
    wall, cpu = out.split()
    return float(wall), float(cpu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(ROOT / "build" / "bench_append_rate_bench"))
    parser.add_argument("--appends", type=int, default=20000)
    parser.add_argument("--reads", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        ratios, cpu_ratios = [], []
        for r in range(args.rounds):
            cpp, cpp_cpu = cpp_rate(args.bin, os.path.join(tmp, f"c{r}.db"), args.appends)
            py, py_cpu = python_rate(os.path.join(tmp, f"p{r}.db"), args.appends)
            ratios.append(py / cpp)
            cpu_ratios.append(py_cpu / cpp_cpu)
            print(f"round {r}: C++ {cpp:,.0f} appends/s ({cpp_cpu:,.0f} per CPU second), "
                  f"Python {py:,.0f} appends/s ({py_cpu:,.0f} per CPU second), "
                  f"ratio {py / cpp:.3f} (CPU {py_cpu / cpp_cpu:.3f})")
        print(f"Python append / C++ append: median {statistics.median(ratios):.3f}, "
              f"by CPU time {statistics.median(cpu_ratios):.3f} (target >= 0.95)")

        kinds = [json.loads(line)["kind"] for line in
                 (ROOT / "tests" / "fixtures" / "stores" / "all_kinds.jsonl").read_text("utf-8").splitlines()]
        path = os.path.join(tmp, "read.db")
        store = EventStore(path)
        for i in range(args.reads):
            store.append(Event(f"s{i % 10}", kinds[i % len(kinds)], "bench"))
        print(f"{len({k['type'] for k in kinds})} kinds in the read store")
        rates, cpu_rates = [], []
        for r in range(args.rounds):
            t0, c0 = time.perf_counter(), time.process_time()
            events = store.read_all(0, args.reads)
            for e in events:
                e.kind
            rates.append(len(events) / (time.perf_counter() - t0))
            cpu_rates.append(len(events) / (time.process_time() - c0))
            print(f"round {r}: read {len(events):,} events touching kind: {rates[-1]:,.0f} events/s "
                  f"({cpu_rates[-1]:,.0f} per CPU second)")
        print(f"read and touch kind: median {statistics.median(rates):,.0f} events/s, "
              f"{statistics.median(cpu_rates):,.0f} per CPU second (target >= 250,000)")


if __name__ == "__main__":
    main()
