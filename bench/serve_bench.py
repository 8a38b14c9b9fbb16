#!/usr/bin/env python3
"""`velk serve` against a stand-in model that answers at once.

1. Pick-up latency: the time from a PipelineRequested that this process (not
   the server) appends to the store to the WorkflowStarted of its run, at
   --poll-interval-ms 100 and 10. Both times are the events' own timestamps.
2. Throughput: runs per second of a one-step pipeline with requests on eight
   streams at once (the runs of one stream take turns).

    python3 bench/serve_bench.py [--samples N] [--runs N]

Needs the installed `_velk_core` module and the `velk` command on PATH (or
beside the interpreter). Listens on 127.0.0.1 only.
"""

import argparse
import datetime
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402

from _velk_core import Event, EventStore  # noqa: E402
from cli_support import velk_command  # noqa: E402

PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'


def stamp(text):
    # "2026-01-02T03:04:05.123456789Z": keep microseconds.
    head, frac = text.rstrip("Z").split(".")
    return datetime.datetime.fromisoformat(f"{head}.{frac[:6]}").timestamp()


class Server:
    def __init__(self, root, poll):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root),
                                      "--poll-interval-ms", str(poll)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     text=True, env=env, start_new_session=True)
        for line in self.proc.stdout:
            if line.startswith("  press Ctrl+C"):
                break
        self.store = EventStore(str(root / ".velk" / "events.db"))

    def request(self, stream, message="hi"):
        event = Event(stream, {"type": "PipelineRequested", "data": {"pipeline": "main",
                                                                     "inputs": {"message": message}}}, "bench")
        self.store.append(event)
        return event

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)


def completed_streams(store, since):
    done = {}
    for e in store.read_all(since, 1_000_000):
        if e.kind["type"] == "PipelineCompleted" and e.source == "velk-serve":
            done[e.stream_id] = done.get(e.stream_id, 0) + 1
    return done


def latency(base_url, poll, samples):
    root = pathlib.Path(tempfile.mkdtemp(prefix="velk-serve-bench-"))
    try:
        write_project(root, base_url, {"main": PIPELINE})
        server = Server(root, poll)
        figures = []
        for i in range(samples):
            stream = f"lat-{i}"
            asked = server.request(stream)
            while True:
                started = [e for e in server.store.read_stream(stream, 0) if e.kind["type"] == "WorkflowStarted"]
                if started:
                    break
                time.sleep(0.001)
            figures.append((stamp(started[0].timestamp) - stamp(asked.timestamp)) * 1000)
            while not [e for e in server.store.read_stream(stream, 0) if e.kind["type"] == "PipelineCompleted"]:
                time.sleep(0.001)
            # Spread the appends over the poll cycle.
            time.sleep((i % 7) * poll / 7000)
        server.stop()
        return figures
    finally:
        shutil.rmtree(root, ignore_errors=True)


def throughput(base_url, runs, streams=8):
    root = pathlib.Path(tempfile.mkdtemp(prefix="velk-serve-bench-"))
    try:
        write_project(root, base_url, {"main": PIPELINE})
        server = Server(root, 10)
        # Rounds small enough for serve's subscription queue (256 events).
        per_round = streams * 8
        total = 0
        t0 = time.perf_counter()
        while total < runs:
            for i in range(per_round):
                server.request(f"tp-{i % streams}", str(total + i))
            total += per_round
            while sum(completed_streams(server.store, 0).values()) < total:
                time.sleep(0.005)
        elapsed = time.perf_counter() - t0
        server.stop()
        return total, elapsed
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--runs", type=int, default=512)
    args = parser.parse_args()
    with LlmStandIn(lambda body: "ok") as llm:
        for poll in (100, 10):
            f = sorted(latency(llm.base_url, poll, args.samples))
            print(f"pick-up latency at --poll-interval-ms {poll}: median {statistics.median(f):.1f} ms, "
                  f"p90 {f[int(len(f) * 0.9) - 1]:.1f} ms, max {f[-1]:.1f} ms ({len(f)} requests)")
        total, elapsed = throughput(llm.base_url, args.runs)
        print(f"throughput, one-step pipeline, 8 streams at once: {total / elapsed:.1f} runs/s "
              f"({total} runs in {elapsed:.2f} s)")


if __name__ == "__main__":
    main()
