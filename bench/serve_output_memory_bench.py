#!/usr/bin/env python3
"""Peak resident memory of `velk serve` as the number of requests grows while
its outputs deliver slowly.

For each request count N, one `velk serve` process is started with a webhook
and two `http_post` outputs to a stand-in receiver on 127.0.0.1 that takes
--delay-ms per request: one for `ResponseReady`, one for every event kind. N
requests are posted (8 at a time); once every run has ended the server is
stopped with SIGINT. The outputs fall ever further behind, so what they miss
from their queues is read back from the store: memory must stay flat as N
grows (--no-outputs gives the same server without outputs, for comparison:
runs, the store and the webhook have their own share). The figures: peak resident size (VmHWM) when the last run ended and at
exit, the time the runs took, the most runs open at once (from the store: a
run is open from its WorkflowStarted to its PipelineCompleted; serve runs at
most --max-running at once), and the records the outputs wrote (delivered,
and not delivered, which are those the shut-down cut off), and per output the
admitted events left without a record and the records too many.

    python3 bench/serve_output_memory_bench.py [--requests 100,400,1600,6400] [--delay-ms 20] [--max-running 16]

Needs the installed `_velk_core` module and the `velk` command on PATH (or
beside the interpreter). Listens on 127.0.0.1 only.
"""

import argparse
import collections
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402

from _velk_core import EventStore  # noqa: E402
from cli_support import listening_port, memory_kb, velk_command  # noqa: E402

PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'


class Receiver:
    def __init__(self, delay):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0) or 0))
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def stored(db):
    position = 0
    store = EventStore(str(db))
    while True:
        batch = store.read_all(position, 5000)
        yield from batch
        if len(batch) < 5000:
            return
        position += len(batch)


def most_open(db):
    """The most runs open at once, in store order: WorkflowStarted opens, PipelineCompleted closes."""
    open_runs, most = set(), 0
    for e in stored(db):
        if e.kind_tag == "workflow_started":
            open_runs.add(e.correlation_id)
            most = max(most, len(open_runs))
        elif e.kind_tag == "pipeline_completed":
            open_runs.discard(e.correlation_id)
    return most


def count_kinds(db):
    counts = {}
    for e in stored(db):
        counts[e.kind_tag] = counts.get(e.kind_tag, 0) + 1
    return counts


RECORDS = ("outbound_dispatched", "outbound_failed")


def unrecorded(db):
    """Per output, the admitted events without a record and the records too
    many: "answers" admits ResponseReady, "everything" every event; counted
    here are only the events stored before the stop (the runs' events, all of
    which ended before it; the other output's records may come after its
    stop, which takes no later event). Events are matched to records by
    stream, correlation id and kind, counted per key."""
    admitted = {"answers": collections.Counter(), "everything": collections.Counter()}
    recorded = {"answers": collections.Counter(), "everything": collections.Counter()}
    for e in stored(db):
        if e.kind_tag in RECORDS:
            data = json.loads(e.to_json())["kind"]["data"]
            recorded[data["sink"]][(e.stream_id, e.correlation_id, data["triggered_by"])] += 1
            continue
        key = (e.stream_id, e.correlation_id, e.kind_tag)
        admitted["everything"][key] += 1
        if e.kind_tag == "response_ready":
            admitted["answers"][key] += 1
    for sink in recorded:  # records of records are not looked at
        recorded[sink] = collections.Counter({k: n for k, n in recorded[sink].items() if k[2] not in RECORDS})
    return {sink: (sum((admitted[sink] - recorded[sink]).values()), sum((recorded[sink] - admitted[sink]).values()))
            for sink in admitted}


def one_round(requests, delay, outputs=True, max_running=None):
    root = pathlib.Path(tempfile.mkdtemp(prefix="velk-output-bench-"))
    receiver = Receiver(delay)
    extra = ("connectors:\n"
             "  - {type: http_inbound, name: hook, port: 0, path: /hook, auth: {type: none},"
             " extract: {stream_id: $.chat, content: $.text}, pipeline: main}\n"
             + ("outputs:\n"
                f"  - {{type: http_post, name: answers, url: '{receiver.url}/a', on: [ResponseReady]}}\n"
                f"  - {{type: http_post, name: everything, url: '{receiver.url}/e'}}\n" if outputs else ""))
    try:
        with LlmStandIn(lambda body: "the answer") as llm:
            write_project(root, llm.base_url, {"main": PIPELINE}, extra=extra)
            env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
            bound = ["--max-running", str(max_running)] if max_running else []
            proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root), *bound],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                    text=True, env=env, start_new_session=True)
            for line in proc.stdout:
                if line.startswith("  press Ctrl+C"):
                    break
            threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
            port = listening_port(proc.pid)

            def post(n):
                body = json.dumps({"chat": f"chat-{n}", "text": f"q{n}"}).encode()
                request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", method="POST", data=body,
                                                 headers={"Content-Type": "application/json"})
                with urllib.request.urlopen(request, timeout=60) as response:
                    return response.status

            started = time.monotonic()
            with ThreadPoolExecutor(8) as pool:
                list(pool.map(post, range(requests)))
            db = root / ".velk" / "events.db"
            deadline = time.monotonic() + 600
            while count_kinds(db).get("pipeline_completed", 0) < requests and time.monotonic() < deadline:
                time.sleep(0.2)
            took = time.monotonic() - started
            at_end = memory_kb(proc.pid)
            proc.send_signal(signal.SIGINT)
            # VmHWM just before the exit: sampled until the process is gone.
            peak = at_end["VmHWM"]
            while proc.poll() is None:
                try:
                    peak = max(peak, memory_kb(proc.pid)["VmHWM"])
                except (OSError, KeyError):
                    break
                time.sleep(0.05)
            proc.wait(timeout=120)
        counts = count_kinds(db)
        gaps = unrecorded(db) if outputs else {}
        return {"gaps": gaps, "requests": requests, "most_open": most_open(db), "completed": counts.get("pipeline_completed", 0), "runs_s": took,
                "hwm_runs_kb": at_end["VmHWM"], "hwm_exit_kb": peak,
                "delivered": counts.get("outbound_dispatched", 0), "not_delivered": counts.get("outbound_failed", 0),
                "events": sum(counts.values())}
    finally:
        receiver.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", default="100,400,1600")
    parser.add_argument("--delay-ms", type=float, default=20)
    parser.add_argument("--no-outputs", action="store_true", help="the same requests without outputs, for comparison")
    parser.add_argument("--max-running", type=int, default=None, help="serve's --max-running (default: serve's own)")
    args = parser.parse_args()
    print(f"receiver delay {args.delay_ms} ms per request" if not args.no_outputs else "without outputs")
    print(f"{'requests':>8} {'completed':>9} {'runs s':>7} {'peak MiB (runs)':>15} {'peak MiB (exit)':>15} "
          f"{'most open':>9} {'delivered':>9} {'not deliv.':>10} {'events':>7}")
    for n in (int(x) for x in args.requests.split(",")):
        r = one_round(n, args.delay_ms / 1000, not args.no_outputs, args.max_running)
        print(f"{r['requests']:>8} {r['completed']:>9} {r['runs_s']:>7.1f} {r['hwm_runs_kb'] / 1024:>15.1f} "
              f"{r['hwm_exit_kb'] / 1024:>15.1f} {r['most_open']:>9} {r['delivered']:>9} {r['not_delivered']:>10} "
              f"{r['events']:>7}"
              + "".join(f"  {sink}: {m} unrecorded, {x} extra" for sink, (m, x) in r["gaps"].items()),
              flush=True)


if __name__ == "__main__":
    main()
