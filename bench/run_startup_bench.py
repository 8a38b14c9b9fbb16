"""Start-up of `velk run`, from the command's start to its first LLM request,
on a project whose store holds 1,000,000 events against one with an empty
store, measured side by side in one run (target: ratio <= 1.2).

    python bench/run_startup_bench.py [--events N] [--rounds R]

Run it with the Python whose `velk` is built from this tree. The large store
is filled with SQL (rows as the store writes them, hash chains included) and
holds 1,000 runs, with approval requests and their decisions among them.
"""

import argparse
import hashlib
import os
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from _velk_core import Event, EventStore

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from cli_support import velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, write_project  # noqa: E402

PIPELINE = "name: ask\nsteps:\n  - id: first\n    agent: assistant\n    task: go\n"


def fill(db, total, runs=1000):
    EventStore(db)  # the schema
    con = sqlite3.connect(db)
    per_run = max(total // runs, 4)
    rows = []
    n = 0
    for r in range(runs):
        stream = f"run-{r:04}"
        prev = ""
        for i in range(1, per_run + 1):
            if i == 1:
                kind = {"type": "PipelineRequested", "data": {"pipeline": "ask", "inputs": {"q": str(r)}}}
            elif i == 2:
                kind = {"type": "ApprovalRequested", "data": {"approval_id": f"a{r}", "stream_id": stream,
                                                              "description": "d", "explanation": None,
                                                              "channel": "terminal"}}
            elif i == 3:
                kind = {"type": "ApprovalGranted", "data": {"approval_id": f"a{r}", "stream_id": stream,
                                                            "decided_by": "x", "reason": None}}
            else:
                kind = {"type": "ToolCallCompleted", "data": {"call_id": f"c{i}", "result": "total 0",
                                                              "result_preview": "total 0", "is_error": False,
                                                              "duration_ms": i}}
            e = Event(stream, kind, "bench")
            data = e.to_json()
            h = hashlib.sha256((e.id + data + prev).encode()).hexdigest()
            rows.append((e.id, stream, i, e.timestamp, e.kind_tag, data, None, None, "bench", prev, h))
            prev = h
            n += 1
            if len(rows) >= 50000:
                con.executemany("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
                                "correlation_id, causation_id, source, prev_hash, hash) "
                                "VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows)
                rows.clear()
            if n >= total:
                break
        if n >= total:
            break
    con.executemany("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
                    "correlation_id, causation_id, source, prev_hash, hash) VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows)
    con.commit()
    con.close()
    return n


def time_to_first_request(project, llm_state):
    llm_state.clear()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    t0 = time.perf_counter()
    r = subprocess.run([velk_command(), "run", "ask", "-d", str(project)], capture_output=True, text=True,
                       env=env, timeout=300, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SystemExit(f"velk run failed: {r.stderr}")
    return llm_state[0] - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    state = []

    def reply(body):
        if not state:
            state.append(time.perf_counter())
        return "ok"

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as tmp, LlmStandIn(reply) as llm:
        empty, full = pathlib.Path(tmp, "empty"), pathlib.Path(tmp, "full")
        for p in (empty, full):
            write_project(p, llm.base_url, {"ask": PIPELINE})
        EventStore(str(empty / ".velk" / "events.db"))
        t0 = time.perf_counter()
        n = fill(str(full / ".velk" / "events.db"), args.events)
        print(f"filled {n:,} events in {time.perf_counter() - t0:.1f} s")
        ratios = []
        for r in range(args.rounds):
            a = time_to_first_request(empty, state)
            b = time_to_first_request(full, state)
            ratios.append(b / a)
            print(f"round {r}: empty store {a * 1000:.1f} ms, {n:,} events {b * 1000:.1f} ms, ratio {b / a:.2f}")
        print(f"start-up to the first LLM request, full / empty: median {statistics.median(ratios):.2f} "
              "(target <= 1.2)")


if __name__ == "__main__":
    main()
