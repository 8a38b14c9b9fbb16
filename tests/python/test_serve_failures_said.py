"""What fails under `velk serve` is said on its standard error, where its
user looks: each served request that ends failed, a polling connector whose
polls fail (once when they begin to fail, once when they work again), and
connectors at their edges (a cursor refused or unreadable, a daily time in a
daylight-saving gap, a file_read source that is not a regular file): each
item published once, each firing once, every refusal said, every serve
stopped by SIGTERM with exit status 0."""

import json
import os
import pathlib
import queue
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _velk_core import Event, EventStore  # noqa: E402
from cli_support import KilledAtExit, velk_command  # noqa: E402
from llm_stand_in import HttpFailure, LlmStandIn, write_project  # noqa: E402

WAIT = 60  # seconds; only a guard against a hang
PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'


class Served(KilledAtExit):
    """`velk serve main` with both of its output streams read line by line."""

    def __init__(self, root, env=None):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()} | (env or {})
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


# ---- connectors at their edges ----

FEED = ("connectors:\n  - type: http_poll\n    name: feed\n    url: {url}/feed\n    interval_secs: 1\n"
        "    extract: {items: '$.items[*]', stream_id: $.s, content: $.c}\n"
        "    cursor: {param: since, from_item: $.id}\n")
CURSOR_TABLE = "CREATE TABLE connector_cursors (name TEXT PRIMARY KEY, cursor TEXT NOT NULL, updated_at TEXT NOT NULL)"


def items(*pairs):
    return {"items": [{"s": "feed", "c": c, "id": i} for c, i in pairs]}


def cursor_db(root, *statements):
    with sqlite3.connect(root / ".velk" / "connectors.db") as db:
        for statement in statements:
            db.execute(statement)


def damaged_cursor_db(root):
    cursor_db(root, CURSOR_TABLE, "INSERT INTO connector_cursors VALUES ('feed', '7', '2026-01-01T00:00:00+00:00')")
    # Page 2 holds the table's rows: garbage over its head.
    with open(root / ".velk" / "connectors.db", "r+b") as f:
        f.seek(4096)
        f.write(b"\xff" * 64)


def fifo(root):
    os.mkfifo(root / "inbox")


POLL_FAILS = r"^connector 'feed' \(http_poll\): polling fails: "
# Each row: the project's connectors, what is made before serve starts, the
# feed's answers (the last one repeated), serve's environment; then what is
# said on standard error (each line once, no other line naming the
# connector), how long to watch once it is said, what is published (in
# order) and the paths polled.
EDGES = {
    "cursor too long": dict(
        extra=FEED, answers=[items(("one", "5")), items(("two", "9" * 5000))],
        said=[POLL_FAILS + "the cursor value is longer than 4096 bytes$"], polls=4,
        published=["one"], paths=["/feed"] + ["/feed?since=5"] * 3),
    "cursor table replaced": dict(
        extra=FEED, prepare=lambda root: cursor_db(root, "CREATE TABLE connector_cursors (name TEXT PRIMARY KEY)"),
        answers=[items(("one", "5"))],
        said=[POLL_FAILS + "the stored cursor cannot be read: cursor store connection: .*cursor"], watch=3.5,
        published=[], paths=[]),
    "cursor page damaged": dict(
        extra=FEED, prepare=damaged_cursor_db, answers=[items(("one", "5"))],
        said=[POLL_FAILS + "the stored cursor cannot be read: cursor store connection: .*malformed"], watch=3.5,
        published=[], paths=[]),
    "cursor not writable": dict(
        extra=FEED, prepare=lambda root: cursor_db(root, CURSOR_TABLE, (
            "CREATE TRIGGER refuse BEFORE INSERT ON connector_cursors BEGIN SELECT RAISE(FAIL, 'refused'); END")),
        answers=[items(("one", "5"))],
        # The polled item is published; while its cursor cannot be stored no
        # further request goes out (a restart would ask from the old cursor).
        said=[POLL_FAILS + "the new cursor cannot be stored: cursor store connection: .*refused"], polls=1,
        watch=2.5, published=["one"], paths=["/feed"]),
    # 02:00 EST becomes 03:00 EDT at 07:00 UTC on 8 March 2026; the clock
    # starts three seconds before.
    "at: in a daylight-saving gap": dict(
        extra="connectors:\n  - {type: cron, name: tick, at: '02:30', content: daily}\n",
        env={"TZ": "America/New_York", "VELK_TEST_CRON_CLOCK_START": "2026-03-08T06:59:57Z"},
        said=[], firings=1, watch=4, published=["daily"]),
    "file_read of a named pipe": dict(
        extra="connectors:\n  - {type: file_read, name: inbox, path: inbox}\n", prepare=fifo,
        said=[r"^inbox: invalid configuration: file_read 'inbox': cannot read .*/inbox: not a regular file$"],
        published=[]),
    "file_read of an endless device": dict(
        extra="connectors:\n  - {type: file_read, name: zero, path: /dev/zero}\n",
        said=[r"^zero: invalid configuration: file_read 'zero': cannot read /dev/zero: not a regular file$"],
        published=[]),
}


@pytest.mark.parametrize("edge", EDGES)
def test_connectors_at_their_edges_publish_once_say_each_refusal_and_stop(tmp_path, edge):
    row = EDGES[edge]
    answers = row.get("answers", [{"items": []}])
    polls = []

    class Feed(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            polls.append(self.path)
            body = json.dumps(answers[min(len(polls), len(answers)) - 1]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = HTTPServer(("127.0.0.1", 0), Feed)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"main": PIPELINE}, extra=row["extra"].replace("{url}", url))
    if "prepare" in row:
        row["prepare"](tmp_path)

    def published():
        db = tmp_path / ".velk" / "events.db"
        found = EventStore(str(db)).read_all(0, 100000) if db.exists() else []
        return [e.kind["data"]["content"]["User"] for e in found if e.kind["type"] == "UserMessageReceived"]

    try:
        with Served(tmp_path, row.get("env")) as serve:
            said = [serve.line("err", pattern) for pattern in row["said"]]
            serve.line("out", r"^  press Ctrl\+C to stop$")
            deadline = time.monotonic() + WAIT
            while (len(polls) < row.get("polls", 0) or len(published()) < row.get("firings", 0)) and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(row.get("watch", 0))
            status, err = serve.stop()
    finally:
        server.shutdown()
        server.server_close()
    assert status == 0, err
    assert published() == row["published"]
    if "paths" in row:
        assert polls[:len(row["paths"])] == row["paths"]
        assert set(polls) <= set(row["paths"])
    name = re.search(r"name: (\w+)", row["extra"]).group(1)
    assert [line for line in err if name in line] == said


# ---- a reader that leaves ----

class ServedToAReaderThatLeaves(Served):
    """`velk serve main | head -1`: standard output is read for one line and
    then closed; standard error is read line by line."""

    def __init__(self, root):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env,
                                     start_new_session=True)
        self.first = self.proc.stdout.readline()
        self.proc.stdout.close()
        self.out, self.err = queue.Queue(), queue.Queue()
        self.said = {"out": [], "err": []}
        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True).start()


def test_a_stdout_output_whose_reader_left_says_so_once(tmp_path):
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"main": PIPELINE}, extra=(
        "outputs:\n  - {type: stdout, name: shown, on: [PipelineRequested], template: 'asked {{ event.stream_id }}'}\n"))
    with ServedToAReaderThatLeaves(tmp_path) as serve:
        assert serve.first
        store = EventStore(str(tmp_path / ".velk" / "events.db"))

        def ask(stream):
            store.append(Event(stream, {"type": "PipelineRequested",
                                        "data": {"pipeline": "main", "inputs": {"message": "m"}}}, "ops"))

        ask("first")
        said = serve.line("err", "'shown'")
        for n in range(3):
            ask(f"later-{n}")
        deadline = time.monotonic() + WAIT
        while len(completions(tmp_path)) < 4 and time.monotonic() < deadline:
            time.sleep(0.02)
        status, err = serve.stop()
    assert len(completions(tmp_path)) == 4
    assert said == "output 'shown' (stdout): cannot write to standard output: Broken pipe; its lines are dropped"
    assert [line for line in err if "shown" in line] == [said]
    assert status == 0, err
