"""A `velk run` stops with thousands of admitted events still queued for an
http_post output whose receiver never answers: the delivery under way runs out
the grace, and then the store is slow (another writer holds it for a while).
Every admitted event still ends with exactly one record, however long
recording the rest takes. Checked from the store afterwards."""

import collections
import http.client
import http.server
import json
import os
import pathlib
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from cli_support import velk_command  # noqa: E402
from test_cli_serve import PIPELINE, WAIT, clean_env, events, wait_until  # noqa: E402
from test_stopping_under_load import HOOK, Posters, port_of  # noqa: E402

BACKLOG = 2000  # admitted events at least, queued when the run ends
STORE_HELD = 2.0  # seconds another writer holds the store once the grace is over


class SilentReceiver:
    """Takes each connection and reads it, never answering. Once `stopping` is
    set, the first connection the output drops (its delivery cut at the end of
    the grace) makes it hold the store's write lock for STORE_HELD seconds."""

    def __init__(self, db, stopping):
        self.db, self.stopping = db, stopping
        self.held = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/in"
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        with conn:
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        if self.stopping.is_set() and not self.held.is_set():
            self.held.set()
            store = sqlite3.connect(self.db, timeout=WAIT, isolation_level=None)
            store.execute("BEGIN IMMEDIATE")
            time.sleep(STORE_HELD)
            store.execute("ROLLBACK")
            store.close()

    def close(self):
        self.closed = True
        self.sock.close()


def test_run_records_each_event_of_a_backlog_left_to_a_silent_receiver(tmp_path):
    released = threading.Event()

    def model(body):
        released.wait(WAIT)
        return "done"

    receiver = SilentReceiver(str(tmp_path / ".velk" / "events.db"), released)
    extra = (HOOK % "" + "outputs:\n"
             f"  - {{type: http_post, name: silent, url: '{receiver.url}',"
             " on: [UserMessageReceived], body_template: '{{ event.stream_id }}'}\n")
    try:
        with LlmStandIn(model) as llm:
            write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=extra)
            proc = subprocess.Popen([velk_command(), "run", "main", "-i", "message=x", "-d", str(tmp_path)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    text=True, env=clean_env(), start_new_session=True)
            try:
                posters = Posters(port_of(proc.pid))
                wait_until(lambda: len(posters.accepted()) >= BACKLOG, "accepted requests")
                released.set()  # the run ends while the posters go on
                answers = posters.join()
                out, err = proc.communicate(timeout=WAIT)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
    finally:
        receiver.close()
    assert proc.returncode == 0, err
    assert receiver.held.is_set()
    evs = events(tmp_path)
    received = {e.stream_id for e in evs if e.kind["type"] == "UserMessageReceived"}
    accepted = {s for s, a in answers.items() if a == 200}
    assert len(accepted) >= BACKLOG and accepted <= received
    records = collections.Counter(e.stream_id for e in evs
                                  if e.kind["type"] in ("OutboundDispatched", "OutboundFailed")
                                  and e.kind["data"]["sink"] == "silent")
    missing = sorted(s for s in received if records[s] == 0)
    doubled = sorted(s for s in received if records[s] > 1)
    assert (len(missing), missing[:3], doubled[:3]) == (0, [], [])
    assert set(records) <= received
    reasons = collections.Counter(e.kind["data"]["reason"] for e in evs if e.kind["type"] == "OutboundFailed")
    # The delivery under way at the end of the grace had sent its request: the
    # receiver may have taken it. The ones behind it never went out.
    unknown = "cut at shut-down after the request was sent: the outcome is unknown"
    assert set(reasons) == {"cancelled at shut-down", unknown} and reasons[unknown] == 1, reasons


class SlowReceiver:
    """Answers each delivery 200 after a short pause, so that a backlog builds up."""

    def __init__(self, pause=0.1):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                time.sleep(pause)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/in"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_write_lock_held_across_the_run_end_leaves_no_admitted_event_without_a_record(tmp_path):
    """A slow output still has a backlog when the run ends, and another process then holds the store's
    write lock for 8 s (within the store's wait): the output's record waits for it, the stop waits for
    the output, and every admitted event ends with one record."""
    released = threading.Event()
    db = str(tmp_path / ".velk" / "events.db")
    held = threading.Event()

    def hold_at_the_end():
        # Once the run's end is stored, the command stops its outputs: the lock is taken then.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not any(e.kind["type"] == "PipelineCompleted" for e in events(tmp_path)):
            time.sleep(0.02)
        store = sqlite3.connect(db, timeout=WAIT, isolation_level=None)
        store.execute("BEGIN IMMEDIATE")
        held.set()
        time.sleep(8)
        store.execute("ROLLBACK")
        store.close()

    def model(body):
        released.wait(WAIT)
        return "done"

    receiver = SlowReceiver()
    extra = (HOOK % "" + "outputs:\n"
             f"  - {{type: http_post, name: slow, url: '{receiver.url}',"
             " on: [UserMessageReceived], body_template: '{{ event.stream_id }}'}\n")
    try:
        with LlmStandIn(model) as llm:
            write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=extra)
            proc = subprocess.Popen([velk_command(), "run", "main", "-i", "message=x", "-d", str(tmp_path)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    text=True, env=clean_env(), start_new_session=True)
            try:
                port = port_of(proc.pid)
                accepted = []
                for i in range(80):
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
                    conn.request("POST", "/hook", json.dumps({"chat": f"m-{i}", "text": "hi"}),
                                 {"Content-Type": "application/json"})
                    if conn.getresponse().status == 200:
                        accepted.append(f"m-{i}")
                    conn.close()
                locker = threading.Thread(target=hold_at_the_end)
                locker.start()
                released.set()
                out, err = proc.communicate(timeout=3 * WAIT)
                locker.join(WAIT)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
    finally:
        receiver.close()
    assert held.is_set()
    assert proc.returncode == 0, err
    evs = events(tmp_path)
    received = {e.stream_id for e in evs if e.kind["type"] == "UserMessageReceived"}
    assert set(accepted) == received and len(received) == 80
    records = collections.Counter(e.stream_id for e in evs
                                  if e.kind["type"] in ("OutboundDispatched", "OutboundFailed")
                                  and e.kind["data"]["sink"] == "slow")
    assert sorted(s for s in received if records[s] != 1) == []
