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
4. With --wrk, in place of the above: the webhook of `velk serve` and the
   baseline, taking turns, under wrk (an independent load generator;
   bench/webhook_post.lua posts the JSON messages) at 1, 8 and 64 kept-alive
   connections for --seconds each round, their stores on a disk and on a
   tmpfs (--places): p50, p99, requests/s and the server's peak resident
   memory (VmHWM), as medians over the rounds, and p99 beside the
   baseline's. --before-velk adds a second velk build to the turns (its
   `velk` command, or the virtual environment it is installed in), for
   figures before and after a change measured in one run. wrk's latency
   percentiles count a reply that took several times the usual round trip
   as also standing for the requests its connection could not send
   meanwhile: one stall of a few milliseconds every few hundred requests
   is enough to set p99.

    python3 bench/serve_bench.py [--samples N] [--runs N] [--requests N] [--clients 1,8,64] [--rounds N]
                                 [--only-webhook]
    python3 bench/serve_bench.py --wrk [--clients 1,8,64] [--rounds N] [--seconds N]
                                 [--places /tmp,/dev/shm] [--before-velk PATH]

Needs the installed `_velk_core` module and the `velk` command on PATH (or
beside the interpreter), aiohttp for the baseline (section 3 is skipped,
saying so, without it) and wrk for section 4 (both come with
scripts/install-deps). Listens on 127.0.0.1 only.
"""

import argparse
import asyncio
import contextlib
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
    def __init__(self, root, poll, command=None):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.proc = subprocess.Popen([command or velk_command(), "serve", "main", "--dir", str(root),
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


@contextlib.contextmanager
def webhook_server(base_url, runs, poll, command=None, place=None):
    """A fresh server with a webhook at /hook on a free port, in a fresh
    directory (under `place`): `velk serve` (`runs`: whether each message
    also requests a run; `command`: its velk command, default the installed
    one) or, with `runs` None, the baseline. Yields its port and process once
    it takes connections; stops it and removes the directory after."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    root = pathlib.Path(tempfile.mkdtemp(prefix="velk-serve-bench-", dir=place))
    port = free_port()
    proc = None
    try:
        if runs is not None:
            pipeline = " pipeline: main," if runs else ""
            write_project(root, base_url, {"main": PIPELINE}, extra=(
                "connectors:\n"
                f"  - {{type: http_inbound, name: hook, port: {port}, path: /hook,"
                f"{pipeline} extract: {{stream_id: $.chat, content: $.text}}}}\n"))
            server = Server(root, poll, command)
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
        yield port, proc
        stop()
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


# The servers of section 3: name, whether serve's webhook requests a run, and
# serve's poll interval (an hour: the store watcher stays idle).
WEBHOOK_SERVERS = [("velk serve", False, 100), ("velk serve, watcher idle", False, 3_600_000),
                   ("velk serve + runs", True, 100), ("aiohttp+SQLite", None, None)]


def one_webhook_round(base_url, name, runs, poll, clients, requests):
    """Reply times of one fresh server; sorted, with the seconds they took."""
    with webhook_server(base_url, runs, poll) as (port, _):
        reply_figures(port, clients, min(requests, 50 * clients))  # warm-up
        return reply_figures(port, clients, requests)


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


WRK_SCRIPT = pathlib.Path(__file__).resolve().with_name("webhook_post.lua")


def fs_type(path):
    """The file system type of the mount that holds `path`."""
    path, best = os.path.realpath(path), ("", "?")
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best[0]):
                best = (point, fields[2])
    return best[1]


def vm_hwm_mib(pid):
    """The peak resident memory of process `pid`, MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_wrk(port, clients, seconds):
    """p50 and p99 in ms, requests/s and error counts of `clients` wrk
    connections posting to the webhook for `seconds`."""
    out = subprocess.run(["wrk", "-t", str(min(clients, 2)), "-c", str(clients), "-d", f"{seconds}s",
                          "--timeout", "10s", "-s", str(WRK_SCRIPT), f"http://127.0.0.1:{port}/hook"],
                         capture_output=True, text=True, timeout=seconds + 60, stdin=subprocess.DEVNULL)
    for line in out.stdout.splitlines():
        if line.startswith("wrk-figures "):
            p50, p99, count, secs, non2xx, socket_errors = line.split()[1:]
            return {"p50": int(p50) / 1000, "p99": int(p99) / 1000, "rate": int(count) / float(secs),
                    "errors": int(non2xx) + int(socket_errors)}
    raise RuntimeError(f"wrk gave no figures:\n{out.stdout}{out.stderr}")


def wrk_round(base_url, place, command, clients, seconds):
    """One fresh server in a fresh directory under `place` (`command`: a velk
    command, None for the baseline), warmed up for a second, then measured
    with wrk; the figures and the server's peak memory."""
    with webhook_server(base_url, None if command is None else False, 100, command, place) as (port, proc):
        run_wrk(port, clients, 1)  # warm-up
        figures = run_wrk(port, clients, seconds)
        figures["hwm"] = vm_hwm_mib(proc.pid)
        return figures


def velk_of(path):
    """The velk command of `path`: the command itself, or a virtual
    environment's directory."""
    p = pathlib.Path(path)
    command = p / "bin" / "velk" if p.is_dir() else p
    if not command.exists():
        raise SystemExit(f"no velk command at {command}")
    return str(command)


def webhook_with_wrk(base_url, clients_list, seconds, rounds, places, others):
    """wrk posts to each server in turn, a fresh one each round: this build's
    `velk serve`, those of `others` ((name, velk command) pairs) and the
    baseline, with their stores in each of `places`; per server the medians
    over the rounds."""
    if shutil.which("wrk") is None:
        raise SystemExit("--wrk needs wrk on the PATH (scripts/install-deps installs it)")
    servers = [("velk serve", velk_command()), *others, ("aiohttp+SQLite", None)]
    for place in places:
        print(f"wrk, stores in {place} ({fs_type(place)}), {seconds} s a round, load {load()}", flush=True)
        for clients in clients_list:
            results = {name: [] for name, _ in servers}
            for r in range(rounds):
                for name, command in servers[r % len(servers):] + servers[:r % len(servers)]:
                    results[name].append(wrk_round(base_url, place, command, clients, seconds))
            base_p99 = statistics.median(g["p99"] for g in results["aiohttp+SQLite"])
            for name, _ in servers:
                got = results[name]
                rounds_p99 = [g["p99"] for g in got]
                p99 = statistics.median(rounds_p99)
                errors = sum(g["errors"] for g in got)
                print(f"  {clients:>2} clients, {name:<20}: p50 {statistics.median(g['p50'] for g in got):6.3f} ms, "
                      f"p99 {p99:6.3f} ms ({p99 / base_p99:4.2f}x baseline; rounds "
                      f"{', '.join(f'{p:.2f}' for p in rounds_p99)}), "
                      f"{statistics.median(g['rate'] for g in got):6.0f} requests/s, "
                      f"VmHWM {statistics.median(g['hwm'] for g in got):5.1f} MiB"
                      + (f", {errors} errors" if errors else ""), flush=True)
            print(f"  load after {clients} clients: {load()}", flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    # Started in the background of a shell, this process finds SIGINT
    # ignored and its servers would inherit that: they are stopped with it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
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
    parser.add_argument("--wrk", action="store_true", help="the webhook under wrk instead (section 4) only")
    parser.add_argument("--seconds", type=int, default=5, help="section 4: seconds of each measured wrk run")
    parser.add_argument("--places", type=lambda t: t.split(","), default=[tempfile.gettempdir(), "/dev/shm"],
                        help="section 4: directories for the stores, comma-separated (a disk's and a tmpfs')")
    parser.add_argument("--before-velk", help="section 4: a second build to measure as well: its velk command, "
                                              "or the virtual environment it is installed in")
    args = parser.parse_args()
    with LlmStandIn(lambda body: "ok") as llm:
        if args.wrk:
            others = [("velk serve (before)", velk_of(args.before_velk))] if args.before_velk else []
            webhook_with_wrk(llm.base_url, args.clients, args.seconds, args.rounds, args.places, others)
            return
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
