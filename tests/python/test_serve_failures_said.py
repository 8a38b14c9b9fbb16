"""What fails under `velk serve` is said on its standard error, where its
user looks: each served request that ends failed, and a polling connector
whose polls fail (once when they begin to fail, once when they work again)."""

import json
import os
import pathlib
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _velk_core import Event, EventStore  # noqa: E402
from cli_support import velk_command  # noqa: E402
from llm_stand_in import HttpFailure, LlmStandIn, write_project  # noqa: E402

WAIT = 60  # seconds; only a guard against a hang
PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'


class Served:
    """`velk serve main` with both of its output streams read line by line."""

    def __init__(self, root):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env,
                                     start_new_session=True)
        self.out, self.err = queue.Queue(), queue.Queue()
        self.said = {"out": [], "err": []}
        for stream, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, into), daemon=True).start()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.put(line.rstrip("\n"))
        into.put(None)

    def line(self, which, pattern):
        """The next line of `which` ("out" or "err") matching `pattern`."""
        lines = self.out if which == "out" else self.err
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {which} line matching {pattern!r}: {self.said}") from None
            assert line is not None, f"serve ended without {pattern!r}: {self.said}"
            self.said[which].append(line)
            if re.search(pattern, line):
                return line

    def stop(self):
        """SIGTERM; then the exit status and every line of standard error."""
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=WAIT)
        while (line := self.err.get(timeout=WAIT)) is not None:
            self.said["err"].append(line)
        return status, self.said["err"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def test_a_polling_connector_says_when_its_polls_begin_to_fail_and_when_they_work_again(tmp_path):
    # Bound but not listening: every poll's connection is refused until the
    # socket listens; then two polls are answered 500 before one is answered.
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    polls = []

    class Feed(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            polls.append(self.path)
            status, body = (500, b"busy") if len(polls) <= 2 else (200, json.dumps({"items": []}).encode())
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    write_project(tmp_path, "http://127.0.0.1:9/v1", {"main": PIPELINE}, extra=(
        "connectors:\n  - type: http_poll\n    name: feed\n"
        f"    url: http://127.0.0.1:{port}/feed?token=secret-in-url\n    interval_secs: 1\n"
        "    extract: {items: '$.items[*]', stream_id: $.s, content: $.c}\n"))
    server = HTTPServer(("127.0.0.1", port), Feed, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    try:
        with Served(tmp_path) as serve:
            serve.line("out", r"^  started connector 'feed' \(http_poll\)")
            failing = serve.line("err", "feed")
            server.server_activate()
            threading.Thread(target=server.serve_forever, daemon=True).start()
            recovered = serve.line("err", "feed")
            status, err = serve.stop()
    finally:
        server.shutdown()
        server.server_close()
    assert status == 0, err
    assert failing.startswith("connector 'feed' (http_poll): polling fails: ")
    assert "secret-in-url" not in failing
    # At least the two 500 answers and the refused connection came between.
    count = int(re.fullmatch(r"connector 'feed' \(http_poll\): polling works again after (\d+) failed poll\(s\)",
                             recovered).group(1))
    assert count >= 3
    assert [line for line in err if "feed" in line] == [failing, recovered]


def completions(root):
    found = EventStore(str(root / ".velk" / "events.db")).read_all(0, 100000)
    return {e.stream_id: e.kind["data"] for e in found if e.kind["type"] == "PipelineCompleted"}


def test_each_served_request_that_fails_is_said_once(tmp_path):
    def model(body):
        return HttpFailure(500) if "fail" in json.dumps(body) else "fine"

    with LlmStandIn(model) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE})
        with Served(tmp_path) as serve:
            serve.line("out", r"^  press Ctrl\+C to stop$")
            store = EventStore(str(tmp_path / ".velk" / "events.db"))
            for stream, inputs in [("s500", {"message": "fail"}), ("bare\x1b[2J", {}), ("ok", {"message": "hi"})]:
                store.append(Event(stream, {"type": "PipelineRequested",
                                            "data": {"pipeline": "main", "inputs": inputs}}, "ops"))
            said = sorted([serve.line("err", "^request of"), serve.line("err", "^request of")])
            for _ in range(3):
                serve.line("out", "received")
            deadline = time.monotonic() + WAIT
            while len(completions(tmp_path)) < 3 and time.monotonic() < deadline:
                time.sleep(0.02)
            status, err = serve.stop()
    assert status == 0, err
    done = completions(tmp_path)
    assert done["ok"]["success"] and not done["s500"]["success"]
    assert said == [
        "request of stream 'bare\\x1b[2J' (main) failed: missing required input 'message' for pipeline 'main'",
        f"request of stream 's500' (main) failed: {done['s500']['error']}",
    ]
    assert "500" in done["s500"]["error"]
    # One line each, and none for the request that worked.
    assert sorted(line for line in err if line.startswith("request of")) == said
