#!/usr/bin/env python3
"""Peak resident memory of `velk serve` carrying one long text.

Each case starts one `velk serve main` process, lets one request run through
it, waits until the request's end (and, where the case has an output, its
delivery record) is stored, then stops the server with SIGINT. The cases:

  model-text    a webhook request whose model reply is one 60 MB text (the
                run's answer)
  model-file    the same with a `file_append` output on ResponseReady, its
                template "{{ event.stream_id }}: {{ event.content }}"
  poll-item     an http_poll answer holding one 12 MB item, which becomes the
                served run's task; a task that long is past the context's
                hard cap, so the run fails before any model call: the case
                measures the item's way through the connector, the router
                and the run's start

For each, the figures are the peak resident size (VmHWM) of the `velk serve`
process, read until it exits, the peak of the same case with a small text,
and the difference as a multiple of the text's size.

    python3 bench/serve_text_memory_bench.py [--scale S] [--only NAME ...]
                                              [--before-module-dir DIR] [--module-dir DIR]

--scale multiplies the text sizes (default 1). --before-module-dir names a
directory holding another build of `_velk_core`: every case then runs with
that build too, in the same run, for figures before and after a change;
--module-dir names the build measured as "after" (default: the installed
module).
Needs the installed `_velk_core` module. Listens on 127.0.0.1 only.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from cli_support import listening_port  # noqa: E402

MB = 1_000_000
PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.task}"\n'
HOOK = ("  - {type: http_inbound, name: hook, port: 0, path: /hook, auth: {type: none},"
        " extract: {stream_id: $.chat, content: $.text}, pipeline: main, pipeline_input: task}\n")
FILE_OUTPUT = ("outputs:\n  - type: file_append\n    name: answers\n    path: answers.txt\n"
               "    on: [ResponseReady]\n    template: \"{{ event.stream_id }}: {{ event.content }}\"\n")


def reply(text):
    return json.dumps({"model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                                  "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode()


class Server:
    """A stand-in on 127.0.0.1: POST answers the model's reply, GET the feed's
    `body` on its first poll and no items after."""

    def __init__(self, answer, body=b'{"items":[]}'):
        outer = self
        self.polls = 0

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, data):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                remaining = int(self.headers.get("Content-Length", 0))
                while remaining > 0:
                    remaining -= len(self.rfile.read(min(remaining, 1 << 20)))
                self.send(answer)

            def do_GET(self):
                data = body if outer.polls == 0 else b'{"items":[]}'
                outer.polls += 1
                self.send(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def velk_argv(module_dir):
    if module_dir:
        code = f"import sys; sys.path.insert(0, {str(module_dir)!r}); import _velk_core; _velk_core.cli_main(sys.argv)"
    else:
        code = "import sys, _velk_core; _velk_core.cli_main(sys.argv)"
    return [sys.executable, "-c", code]


def stored_kinds(db):
    """How many rows of each kind the store holds (read with sqlite3: nothing decoded here)."""
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5) as c:
            return dict(c.execute("SELECT kind_tag, COUNT(*) FROM events GROUP BY kind_tag").fetchall())
    except sqlite3.Error:
        return {}


def serve_peak_mb(root, module_dir, server, extra, post, wait_for):
    """Runs `velk serve main` in `root` through one request: its peak resident
    size in MB and a short note (its exit status, what the store holds)."""
    if root.exists():
        shutil.rmtree(root)
    for d in ("agents", "pipelines", "tools", ".velk"):
        (root / d).mkdir(parents=True)
    (root / "project.yml").write_text(
        f"name: t\nllm:\n  provider: openai\n  model: m\n  base_url: {server.url}/v1\n  api_key: k\n{extra}")
    (root / "agents" / "assistant.yml").write_text("name: assistant\n")
    (root / "pipelines" / "main.yml").write_text(PIPELINE)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.Popen([*velk_argv(module_dir), "serve", "main", "--dir", str(root)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    peak = [0]

    def watch():
        status = f"/proc/{proc.pid}/status"
        while proc.poll() is None:
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.002)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    err = []
    threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True).start()
    started = False
    for line in proc.stdout:
        if line.startswith(b"  press Ctrl+C"):
            started = True
            break
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    db = root / ".velk" / "events.db"
    kinds = {}
    if started:
        if post:
            body = json.dumps({"chat": "c1", "text": "q"}).encode()
            request = urllib.request.Request(f"http://127.0.0.1:{listening_port(proc.pid)}/hook", data=body,
                                             method="POST", headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=60):
                pass
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            kinds = stored_kinds(db)
            if all(kinds.get(k, 0) >= 1 for k in wait_for):
                break
            time.sleep(0.1)
    proc.send_signal(signal.SIGINT)
    code = proc.wait(timeout=300)
    watcher.join()
    missing = [k for k in wait_for if kinds.get(k, 0) < 1]
    note = f"exit {code}" + (f"; missing {','.join(missing)}" if missing else "")
    if code != 0 and err:
        note += "; " + (err[0].decode(errors="replace").strip().splitlines() or [""])[-1][:120]
    return peak[0] / 1024, note


CASES = ("model-text", "model-file", "poll-item")


def run_case(name, tmp, module_dir, scale):
    """(text size, peak with a small text, peak with the long one, note)."""
    if name in ("model-text", "model-file"):
        size = int(60 * MB * scale)
        extra = "connectors:\n" + HOOK + (FILE_OUTPUT if name == "model-file" else "")
        wait_for = ("pipeline_completed",) + (("outbound_dispatched",) if name == "model-file" else ())

        def one(text):
            server = Server(reply(text))
            try:
                return serve_peak_mb(tmp / "project", module_dir, server, extra, True, wait_for)
            finally:
                server.close()

        base, _ = one("done")
        peak, note = one("t" * size)
        return size, base, peak, note
    size = int(12 * MB * scale)

    def one(content):
        body = json.dumps({"items": [{"id": 1, "s": "a", "c": content}]}, separators=(",", ":")).encode()
        server = Server(reply("done"), body)
        extra = ("connectors:\n  - type: http_poll\n    name: feed\n"
                 f"    url: {server.url}/feed\n    interval_secs: 1\n"
                 "    extract: {items: '$.items[*]', stream_id: $.s, content: $.c}\n"
                 "    cursor: {param: since, from_item: $.id}\n"
                 "    pipeline: main\n    pipeline_input: task\n")
        try:
            return serve_peak_mb(tmp / "project", module_dir, server, extra, False, ("pipeline_completed",))
        finally:
            server.close()

    base, _ = one("x")
    peak, note = one("t" * size)
    return size, base, peak, note


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", nargs="*", choices=CASES)
    parser.add_argument("--before-module-dir", help="a directory holding another build of _velk_core")
    parser.add_argument("--module-dir", help="the build measured as 'after' (default: the installed module)")
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print(f"load {f.read().split()[0:3]}", flush=True)
    builds = ([("before", args.before_module_dir)] if args.before_module_dir else []) + [("after", args.module_dir)]
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velk_serve_text_bench_"))
    try:
        for name in CASES:
            if args.only and name not in args.only:
                continue
            for label, module_dir in builds:
                size, base, peak, note = run_case(name, tmp, module_dir, args.scale)
                cost = peak - base
                print(f"{name:<11} {label:<6} text {size / MB:6.1f} MB  peak {peak:7.1f} MB  small text {base:6.1f} MB"
                      f"  cost {cost:7.1f} MB = {cost / (size / MB):5.2f} x  ({note})", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    with open("/proc/loadavg") as f:
        print(f"load {f.read().split()[0:3]}", flush=True)


if __name__ == "__main__":
    main()
