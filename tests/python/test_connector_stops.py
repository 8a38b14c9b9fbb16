"""Inbound connectors under `velk serve` around stops, refused rows and a
removed cursor store: a stop in the middle of a large polled answer leaves
the stored cursor before every item it did not publish, and the next start
publishes them; lines the store refuses are held and published in order
once it takes rows again, and a stop that leaves some says how many; a
cursor store deleted under serve is made again where the next start reads
it. Waits are bounded guards against a hang.
"""

import collections
import json
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_support import KilledAtExit, velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, write_project  # noqa: E402

GUARD = 120  # seconds; only a guard against a hang
PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("VELK_TEST_")}
    env.update(extra)
    return env


def rows(root, kind):
    """(stream, data, correlation) of the stored events of one kind tag, in store order."""
    db = root / ".velk" / "events.db"
    if not db.exists():
        return []
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=GUARD) as c:
        found = c.execute("SELECT stream_id, data, correlation_id FROM events WHERE kind_tag = ? ORDER BY id",
                          (kind,)).fetchall()
    return [(s, json.loads(d)["kind"]["data"], corr) for s, d, corr in found]


def texts(root):
    return [data["content"]["User"] for _, data, _ in rows(root, "user_message_received")]


def wait_until(condition, what):
    deadline = time.monotonic() + GUARD
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


class Serve(KilledAtExit):
    """`velk serve main` in its own process group; standard input a pipe."""

    def __init__(self, root, env=None):
        self.proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root), "--poll-interval-ms", "50"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env or env_with(), start_new_session=True)
        self.out, self.err = [], []
        for stream, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, i=into: i.extend(line.decode(errors="replace") for line in s),
                             daemon=True).start()
        wait_until(lambda: any("to stop" in line for line in self.out) or self.proc.poll() is not None,
                   "serve never started")
        assert self.proc.poll() is None, "".join(self.err)

    def said(self):
        return "".join(self.err)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=GUARD)
        time.sleep(0.2)  # the readers take the last lines
        return status, self.said()


class Feed:
    """A polled feed on 127.0.0.1: GET /feed?since=N answers the items with an id above N."""

    def __init__(self, ids, with_ids=True):
        self.requests = []
        self.ids = list(ids)
        self.with_ids = with_ids
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.requests.append(self.path)
                since = parse_qs(urlparse(self.path).query).get("since")
                low = int(since[0]) if since else 0
                items = ",".join(
                    (f'{{"id":{i},"s":"s{i % 20}","c":"{i}"}}' if outer.with_ids else f'{{"s":"s","c":"{i}"}}')
                    for i in outer.ids if i > low)
                data = ('{"items":[' + items + "]}").encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def entry(self, name="feed", pipeline=True, path="/feed"):
        return (f"  - type: http_poll\n    name: {name}\n    url: http://127.0.0.1:{self.server.server_address[1]}{path}\n"
                "    interval_secs: 1\n    extract: {items: '$.items[*]', stream_id: $.s, content: $.c}\n"
                "    cursor: {param: since, from_item: $.id}\n" + ("    pipeline: main\n" if pipeline else ""))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def stored_cursor(root, name="feed"):
    """The cursor stored under `name`; none while there is no such file, table or row (nothing is created)."""
    db = root / ".velk" / "connectors.db"
    if not db.exists():
        return None
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=GUARD) as c:
            found = c.execute("SELECT cursor FROM connector_cursors WHERE name = ?", (name,)).fetchall()
    except sqlite3.OperationalError:
        return None
    return found[0][0] if found else None


def test_a_stop_in_a_large_polled_answer_keeps_the_cursor_before_what_it_left(tmp_path):
    total = 30_000
    feed = Feed(range(1, total + 1))
    try:
        with LlmStandIn(lambda body: "answered") as llm:
            write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra="connectors:\n" + feed.entry())
            with Serve(tmp_path) as served:
                # The stop comes while the answer is being published.
                wait_until(lambda: len(rows(tmp_path, "user_message_received")) >= 300, "nothing published")
                status, said = served.stop()
            assert status == 0, said
            left = re.search(r"^connector 'feed' \(http_poll\): stopped with (\d+) item\(s\) of an answer not "
                             r"published; the stored cursor is not past them$", said, re.M)
            assert left, said
            published = [int(t) for t in texts(tmp_path)]
            assert len(published) == len(set(published)) and len(published) + int(left.group(1)) == total
            # Publishing ended with the stop: the connectors' wait was not used up (a connector it
            # gives up on is named).
            assert "did not finish at the stop" not in said, said
            cursor = int(stored_cursor(tmp_path))
            assert sorted(published) == list(range(1, cursor + 1)), (cursor, len(published))
            # Every stored request ended: run, or closed as interrupted.
            ends = collections.Counter(corr for _, _, corr in rows(tmp_path, "pipeline_completed"))
            requests = [corr for _, _, corr in rows(tmp_path, "pipeline_requested")]
            assert len(requests) == len(published)
            assert all(ends[corr] == 1 for corr in requests), sum(ends[c] != 1 for c in requests)

            # The next start asks from the cursor and publishes the rest, each item once.
            before = len(feed.requests)
            write_project(tmp_path, llm.base_url, {"main": PIPELINE},
                          extra="connectors:\n" + feed.entry(pipeline=False))
            with Serve(tmp_path) as served:
                wait_until(lambda: len(rows(tmp_path, "user_message_received")) >= total, "the rest never came")
                status, said = served.stop()
            assert status == 0, said
            assert feed.requests[before] == f"/feed?since={cursor}"
            assert sorted(int(t) for t in texts(tmp_path)) == list(range(1, total + 1))
    finally:
        feed.close()


def refusing(gate):
    return env_with(VELK_TEST_REFUSE_APPENDS_WHILE=str(gate))


def test_lines_the_store_refuses_are_held_and_published_in_order(tmp_path):
    lines = [f"line {i}" for i in range(1, 13)]
    (tmp_path / "in.txt").write_text("\n".join(lines[6:]) + "\n")
    gate = tmp_path / "refuse"
    gate.touch()
    with LlmStandIn(lambda body: "answered") as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE},
                      extra="connectors:\n  - type: stdin\n    name: typed\n    stream_id: in\n"
                            "  - type: file_read\n    name: read\n    path: in.txt\n    stream_id: in\n")
        with Serve(tmp_path, refusing(gate)) as served:
            served.proc.stdin.write(("\n".join(lines[:6]) + "\n").encode())
            served.proc.stdin.flush()
            wait_until(lambda: served.said().count("was not stored, kept to publish again") >= 2, served.said())
            time.sleep(1)  # tried again while refused
            assert texts(tmp_path) == []
            gate.unlink()
            wait_until(lambda: len(texts(tmp_path)) == 12, "held lines never published")
            status, said = served.stop()
    assert status == 0, said
    got = texts(tmp_path)
    assert [t for t in got if int(t.split()[1]) <= 6] == lines[:6]
    assert [t for t in got if int(t.split()[1]) > 6] == lines[6:]
    for name, kind in (("typed", "stdin"), ("read", "file_read")):
        assert re.search(rf"^connector '{name}' \({kind}\): line 1 was not stored, kept to publish again: "
                         r"connection error: database or disk is full$", said, re.M), said
        assert f"connector '{name}' ({kind}): the event store takes rows again: line 1 published\n" in said
    assert "a message was not stored" not in said


def test_a_stop_while_lines_are_held_says_how_many(tmp_path):
    gate = tmp_path / "refuse"
    gate.touch()
    with LlmStandIn(lambda body: "answered") as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra="connectors:\n  - type: stdin\n    name: typed\n")
        with Serve(tmp_path, refusing(gate)) as served:
            served.proc.stdin.write(b"one\ntwo\n\nthree\n")
            served.proc.stdin.flush()
            wait_until(lambda: "was not stored" in served.said(), served.said())
            status, said = served.stop()
    assert texts(tmp_path) == []
    assert ("connector 'typed' (stdin): 3 line(s) read are not published "
            "(stopped while the event store refused them)\n") in said, said
    assert "did not finish at the stop" not in said, said


def test_a_cursor_store_deleted_under_serve_is_made_again_for_the_next_start(tmp_path):
    feed = Feed(range(1, 4))
    bare = Feed(range(1, 3), with_ids=False)
    try:
        with LlmStandIn(lambda body: "answered") as llm:
            write_project(tmp_path, llm.base_url, {"main": PIPELINE},
                          extra="connectors:\n" + feed.entry(pipeline=False) + bare.entry("bare", pipeline=False))
            with Serve(tmp_path) as served:
                wait_until(lambda: stored_cursor(tmp_path) == "3", "no cursor stored")
                (tmp_path / ".velk" / "connectors.db").unlink()
                feed.ids += [4, 5]
                wait_until(lambda: stored_cursor(tmp_path) == "5", "the cursor was not stored again")
                n = len(bare.requests)
                wait_until(lambda: len(bare.requests) >= n + 2, "the bare feed was not polled")
                status, said = served.stop()
            assert status == 0, said
            db = tmp_path / ".velk" / "connectors.db"
            assert said.count(f"the cursor store file {db} was removed or replaced since it was opened: "
                              "cursors are stored in a new file at its path") == 1, said
            # Items without a cursor value come again on every poll: said once.
            assert said.count("connector 'bare' (http_poll): the answer's items carry no cursor value at $.id: "
                              "each poll asks for them again\n") == 1, said
            before = len(feed.requests)
            with Serve(tmp_path) as served:
                wait_until(lambda: len(feed.requests) > before, "the restart never polled")
                status, said = served.stop()
            assert feed.requests[before] == "/feed?since=5"
            fed = [t for s, t in ((s, d["content"]["User"]) for s, d, _ in rows(tmp_path, "user_message_received"))
                   if s != "s"]
            assert sorted(fed) == ["1", "2", "3", "4", "5"]
    finally:
        feed.close()
        bare.close()
