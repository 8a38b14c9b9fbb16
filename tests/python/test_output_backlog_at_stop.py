"""A `velk run` stops with thousands of admitted events still queued for an
http_post output whose receiver never answers: the delivery under way runs out
the grace, and then the store is slow (another writer holds it for a while).
Every admitted event still ends with exactly one record, however long
recording the rest takes. Checked from the store afterwards."""

import collections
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
    reasons = {e.kind["data"]["reason"] for e in evs if e.kind["type"] == "OutboundFailed"}
    assert reasons == {"cancelled at shut-down"}
