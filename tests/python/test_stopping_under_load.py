"""Stopping `velk serve` and `velk run` while an inbound webhook still takes
requests, and serving while nobody reads serve's standard output.

Everything is checked from the store afterwards: each request a webhook
answered 200 is on record and, when it asked for the served pipeline, ends
with exactly one PipelineCompleted; the others were refused. Waits are bounded
only to keep a broken build from hanging the suite.
"""

import collections
import fcntl
import http.client
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from cli_support import velk_command  # noqa: E402
from test_cli_serve import (PIPELINE, WAIT, Serve, clean_env, events, listening_port,  # noqa: E402
                            wait_until)

HOOK = ("connectors:\n"
        "  - {type: http_inbound, name: hook, port: 0, path: /hook,"
        " extract: {stream_id: $.chat, content: $.text}%s}\n")


def port_of(pid):
    def bound():
        try:
            return listening_port(pid)
        except (AssertionError, OSError):
            return None
    return wait_until(bound, "the webhook's listener")


class Posters:
    """Threads that post requests, each on a stream of its own, over kept-alive
    connections, until the webhook's listener is gone."""

    def __init__(self, port, threads=4):
        self.port = port
        self.answers = {}  # stream -> HTTP status, or the name of the connection error
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._post, args=(k,), daemon=True) for k in range(threads)]
        for t in self.threads:
            t.start()

    def _post(self, k):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        deadline = time.monotonic() + WAIT
        i = 0
        while time.monotonic() < deadline:
            stream = f"post-{k}-{i}"
            i += 1
            try:
                conn.request("POST", "/hook", body=json.dumps({"chat": stream, "text": "hi"}),
                             headers={"Content-Type": "application/json"})
                response = conn.getresponse()
                response.read()
                answer = response.status
            except ConnectionRefusedError:
                return  # the listener is closed
            except (OSError, http.client.HTTPException) as e:
                answer = type(e).__name__
                conn.close()
            with self.lock:
                self.answers[stream] = answer

    def accepted(self):
        with self.lock:
            return [s for s, a in self.answers.items() if a == 200]

    def join(self):
        for t in self.threads:
            t.join(timeout=WAIT)
        assert not any(t.is_alive() for t in self.threads)
        return dict(self.answers)


def check_every_request_ends_once(root, answers):
    evs = events(root)
    requested = [e.stream_id for e in evs if e.kind["type"] == "PipelineRequested" and e.source == "hook"]
    ends = collections.Counter(e.stream_id for e in evs if e.kind["type"] == "PipelineCompleted")
    assert len(requested) == len(set(requested))
    assert {s: ends[s] for s in requested} == {s: 1 for s in requested}
    accepted = {s for s, a in answers.items() if a == 200}
    assert accepted <= set(requested)
    # Whatever was not accepted was refused: 503 while stopping, or its connection closed.
    assert {a for a in answers.values() if a != 200} <= {503, "RemoteDisconnected", "ConnectionResetError",
                                                         "BrokenPipeError"}
    return accepted


def test_requests_posted_while_serve_stops_end_once_or_are_refused(tmp_path):
    def model(body):
        time.sleep(0.02)
        return "ok"

    with LlmStandIn(model) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=HOOK % ", pipeline: main")
        with Serve(tmp_path) as serve:
            serve.ready()
            posters = Posters(listening_port(serve.proc.pid))
            wait_until(lambda: len(posters.accepted()) >= 40, "accepted requests")
            serve.interrupt(sig=signal.SIGTERM)
            answers = posters.join()
            status, out, err = serve.finish()
    assert status == 0, err
    accepted = check_every_request_ends_once(tmp_path, answers)
    assert len(accepted) >= 40
    ends = [e.kind["data"] for e in events(tmp_path) if e.kind["type"] == "PipelineCompleted"]
    assert {(d["success"], d["error"]) for d in ends} <= {(True, None), (False, "interrupted")}
    runs = subprocess.run([velk_command(), "runs", "--raw", "-d", str(tmp_path), "--limit", "100000"],
                          capture_output=True, text=True, env=clean_env(), timeout=WAIT, stdin=subprocess.DEVNULL)
    assert runs.returncode == 0, runs.stderr
    statuses = collections.Counter(json.loads(line)["status"] for line in runs.stdout.splitlines())
    assert set(statuses) <= {"ok", "FAIL"} and sum(statuses.values()) >= len(accepted)


def test_velk_run_records_every_event_its_webhook_answered(tmp_path):
    """The run ends while requests arrive: its connectors stop before its outputs."""
    records = tmp_path / "records.txt"
    released = threading.Event()

    def model(body):
        released.wait(WAIT)
        return "done"

    extra = (HOOK % "" + "outputs:\n"
             f"  - {{type: file_append, path: {json.dumps(str(records))}, on: [UserMessageReceived],"
             " template: '{{ event.stream_id }}'}\n")
    with LlmStandIn(model) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=extra)
        proc = subprocess.Popen([velk_command(), "run", "main", "-i", "message=x", "-d", str(tmp_path)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                env=clean_env(), start_new_session=True)
        try:
            posters = Posters(port_of(proc.pid))
            wait_until(lambda: len(posters.accepted()) >= 40, "accepted requests")
            released.set()  # the run ends while the posters go on
            answers = posters.join()
            out, err = proc.communicate(timeout=WAIT)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
    assert proc.returncode == 0, err
    accepted = {s for s, a in answers.items() if a == 200}
    assert len(accepted) >= 40
    written = collections.Counter(records.read_text().splitlines())
    failed = collections.Counter(e.stream_id for e in events(tmp_path) if e.kind["type"] == "OutboundFailed")
    assert {s: written[s] + failed[s] for s in accepted} == {s: 1 for s in accepted}
    received = {e.stream_id for e in events(tmp_path) if e.kind["type"] == "UserMessageReceived"}
    assert accepted <= received


def test_serve_keeps_serving_and_stops_on_sigterm_while_nobody_reads_its_output(tmp_path):
    with LlmStandIn(lambda body: "ok") as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=HOOK % ", pipeline: main")
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        with open(tmp_path / "serve.err", "w") as err:
            proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(tmp_path)], stdout=write_end,
                                    stderr=err, stdin=subprocess.DEVNULL, env=clean_env(), start_new_session=True)
        os.close(write_end)
        try:
            port = port_of(proc.pid)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
            answers = {}
            # Far more lines than the pipe holds: each request is served all the same.
            for i in range(150):
                conn.request("POST", "/hook", body=json.dumps({"chat": f"s{i}", "text": "hi"}))
                response = conn.getresponse()
                response.read()
                answers[f"s{i}"] = response.status
            wait_until(lambda: sum(e.kind["type"] == "PipelineCompleted" for e in events(tmp_path)) == 150,
                       "every request served")
            # Taken while stopping: run or closed all the same.
            for i in range(150, 160):
                conn.request("POST", "/hook", body=json.dumps({"chat": f"s{i}", "text": "hi"}))
                response = conn.getresponse()
                response.read()
                answers[f"s{i}"] = response.status
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=WAIT)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
        head = os.read(read_end, 4096)
        os.close(read_end)
    assert status == 0, (tmp_path / "serve.err").read_text()
    assert check_every_request_ends_once(tmp_path, answers) == set(answers)
    assert head.startswith(b"velk serve: listening for PipelineRequested events targeting 'main'\n")
