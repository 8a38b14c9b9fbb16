#!/usr/bin/env python3
"""`velk serve` against a stand-in model that answers at once.

1. Pick-up latency: the time from a PipelineRequested that this process (not
   the server) appends to the store to the WorkflowStarted of its run, at
   --poll-interval-ms 100 and 10. Both times are the events' own timestamps.
2. Throughput: runs per second of a one-step pipeline with requests on eight
   streams at once (the runs of one stream take turns).
3. Webhook replies beside a baseline: 1, 8 and 64 clients, each on a
   kept-alive connection, post JSON messages to an `http_inbound` webhook of
   `velk serve` (each reply comes once the message is stored), to the same
   with its store watcher idle (an hour's poll interval: what the watcher
   costs), to one whose webhook also requests a one-step pipeline for each
   message, and, the same way, to a baseline server of aiohttp and SQLite
   that stores each message as one row of a WAL database before it answers.
   The servers take turns, a fresh one each round; median, p99 and rate of
   each, as medians over the rounds.

    python3 bench/serve_bench.py [--samples N] [--runs N] [--requests N] [--clients 1,8,64] [--rounds N]
                                 [--only-webhook]

Needs the installed `_velk_core` module and the `velk` command on PATH (or
beside the interpreter), and aiohttp for the baseline (section 3 is skipped,
saying so, without it). Listens on 127.0.0.1 only.
"""

import argparse
import asyncio
import datetime
import json
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def baseline_server(port, db_path):
    """The baseline: an aiohttp server that stores each posted message as one
    row of an SQLite database in WAL mode, then answers 200."""
    from aiohttp import web

    db = sqlite3.connect(db_path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, stream_id TEXT NOT NULL, "
               "timestamp TEXT NOT NULL, data TEXT NOT NULL)")

    async def hook(request):
        body = json.loads(await request.read())
        data = json.dumps({"type": "UserMessageReceived", "data": {"content": body["text"]}})
        db.execute("INSERT INTO events (stream_id, timestamp, data) VALUES (?, ?, ?)",
                   (str(body["chat"]), datetime.datetime.now(datetime.timezone.utc).isoformat(), data))
        return web.Response(status=200)

    app = web.Application()
    app.router.add_post("/hook", hook)
    print("listening", flush=True)
    web.run_app(app, host="127.0.0.1", port=port, print=None, access_log=None)


async def post_loop(port, count, figures):
    """Posts `count` messages one after another on one kept-alive connection."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        for i in range(count):
            body = json.dumps({"chat": f"c{i % 8}", "text": f"message {i}"}).encode()
            t0 = time.perf_counter()
            writer.write(b"POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            head = await reader.readuntil(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"unexpected answer {head[:40]!r}")
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    await reader.readexactly(int(line.split(b":")[1]))
            figures.append((time.perf_counter() - t0) * 1000)
    finally:
        writer.close()


def reply_figures(port, clients, requests):
    """Reply times in ms of `requests` messages spread over `clients`
    connections, and the seconds they took."""
    figures = []

    async def all_clients():
        await asyncio.gather(*(post_loop(port, requests // clients, figures) for _ in range(clients)))

    t0 = time.perf_counter()
    asyncio.run(all_clients())
    return sorted(figures), time.perf_counter() - t0


# The servers of section 3: name, whether serve's webhook requests a run, and
# serve's poll interval (an hour: the store watcher stays idle).
WEBHOOK_SERVERS = [("velk serve", False, 100), ("velk serve, watcher idle", False, 3_600_000),
                   ("velk serve + runs", True, 100), ("aiohttp+SQLite", None, None)]


def one_webhook_round(base_url, name, runs, poll, clients, requests):
    """Reply times of one fresh server; sorted, with the seconds they took."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    root = pathlib.Path(tempfile.mkdtemp(prefix="velk-serve-bench-"))
    port = free_port()
    proc = None
    try:
        if runs is not None:
            pipeline = " pipeline: main," if runs else ""
            write_project(root, base_url, {"main": PIPELINE}, extra=(
                "connectors:\n"
                f"  - {{type: http_inbound, name: hook, port: {port}, path: /hook,"
                f"{pipeline} extract: {{stream_id: $.chat, content: $.text}}}}\n"))
            server = Server(root, poll)
            proc, stop = server.proc, server.stop
        else:
            proc = subprocess.Popen([sys.executable, __file__, "--baseline-server", str(port),
                                     str(root / "baseline.db")], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, text=True, env=env, start_new_session=True)
            proc.stdout.readline()

            def stop():
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=60)
        for _ in range(100):  # the server is up once a connection is taken
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        reply_figures(port, clients, min(requests, 50 * clients))  # warm-up
        figures = reply_figures(port, clients, requests)
        stop()
        return figures
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def webhook_beside_baseline(base_url, clients_list, requests, rounds):
    """Each server in turn, `rounds` times over (so that a busy moment of the
    machine falls on all of them alike); per server the medians over the
    rounds, and each round's p99."""
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        print("webhook replies: skipped, the baseline needs aiohttp (pip install aiohttp)")
        return
    for clients in clients_list:
        results = {name: [] for name, _, _ in WEBHOOK_SERVERS}
        for r in range(rounds):
            for name, runs, poll in WEBHOOK_SERVERS[r % len(WEBHOOK_SERVERS):] + WEBHOOK_SERVERS[:r % len(WEBHOOK_SERVERS)]:
                f, elapsed = one_webhook_round(base_url, name, runs, poll, clients, requests)
                results[name].append((statistics.median(f), f[max(0, int(len(f) * 0.99) - 1)], len(f) / elapsed))
        for name, _, _ in WEBHOOK_SERVERS:
            got = results[name]
            print(f"webhook replies, {clients:>2} clients, {name:<24}: median {statistics.median(g[0] for g in got):6.2f} ms, "
                  f"p99 {statistics.median(g[1] for g in got):6.2f} ms "
                  f"(rounds: {', '.join(f'{g[1]:.1f}' for g in got)}), "
                  f"{statistics.median(g[2] for g in got):6.0f} requests/s; {requests} requests a round", flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--baseline-server":
        baseline_server(int(sys.argv[2]), sys.argv[3])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--runs", type=int, default=512)
    parser.add_argument("--requests", type=int, default=4096, help="webhook messages per number of clients")
    parser.add_argument("--clients", type=lambda t: [int(x) for x in t.split(",")], default=[1, 8, 64])
    parser.add_argument("--rounds", type=int, default=3, help="section 3: rounds over the servers")
    parser.add_argument("--only-webhook", action="store_true", help="section 3 only")
    args = parser.parse_args()
    with LlmStandIn(lambda body: "ok") as llm:
        webhook_beside_baseline(llm.base_url, args.clients, args.requests, args.rounds)
        if args.only_webhook:
            return
        for poll in (100, 10):
            f = sorted(latency(llm.base_url, poll, args.samples))
            print(f"pick-up latency at --poll-interval-ms {poll}: median {statistics.median(f):.1f} ms, "
                  f"p90 {f[int(len(f) * 0.9) - 1]:.1f} ms, max {f[-1]:.1f} ms ({len(f)} requests)")
        total, elapsed = throughput(llm.base_url, args.runs)
        print(f"throughput, one-step pipeline, 8 streams at once: {total / elapsed:.1f} runs/s "
              f"({total} runs in {elapsed:.2f} s)")


if __name__ == "__main__":
    main()
