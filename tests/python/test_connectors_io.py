"""Connectors and outputs of `velk run` against stand-in peers on 127.0.0.1:
output templates rendered by jinja2, the terminal prompt beside the stdin
connector, and the bounds on what peers send back."""

import fcntl
import json
import os
import pathlib
import pty
import select
import sqlite3
import subprocess
import sys
import termios
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jinja2
import pytest

from _velk_core import Event, EventStore

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from cli_support import velk_command  # noqa: E402

ONE_STEP = "name: wait\nsteps:\n  - id: only\n    agent: assistant\n    task: go\n"
MEMORY_BOUND = 200 * 1024 * 1024


def clean_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def wait_for(condition, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


class held_until:
    """An LLM reply that holds the run open until `condition()` holds. The
    first request also tells that the build is over, so input is fed from
    then on."""

    def __init__(self, condition, limit=60.0):
        self.condition = condition
        self.limit = limit
        self.started = threading.Event()

    def __call__(self, _body):
        self.started.set()
        wait_for(self.condition, self.limit)
        return "done"


def events_of(root, kind=None):
    db = root / ".velk" / "events.db"
    if not db.exists():
        return []
    try:
        found = EventStore(str(db)).read_all(0, 100000)
    except Exception:
        return []
    return [e for e in found if kind is None or e.kind_tag == kind]


def payload(e):
    return json.loads(e.to_json())["kind"]["data"]


class PeakMemory:
    """Samples a process's peak resident size (VmHWM) while it runs."""

    def __init__(self, proc):
        self.peak = 0
        self.proc = proc
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        path = f"/proc/{self.proc.pid}/status"
        while self.proc.poll() is None:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak = max(self.peak, int(line.split()[1]) * 1024)
            except OSError:
                break
            time.sleep(0.02)


class Peer:
    """A scripted HTTP peer; `handle(handler, method)` answers each request."""

    def __init__(self, handle):
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                length = int(self.headers.get("Content-Length", 0) or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append((self.command, self.path, dict(self.headers), body))
                try:
                    handle(self)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = _any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def answer(handler, status, body, content_type="application/json"):
    data = body.encode() if isinstance(body, str) else body
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def endless(handler, status=200, seconds=30):
    """A chunked body that goes on until the client leaves (or `seconds`)."""
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    chunk = b"[" + b"1," * 32767 + b"1"
    frame = f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        handler.wfile.write(frame)


def run_velk(root, stdin_data=b"", hold=None, **popen):
    proc = subprocess.Popen([velk_command(), "run", "wait", "-d", str(root)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(), **popen)
    peak = PeakMemory(proc)
    if hold is not None:
        hold.started.wait(30)
    out, err = proc.communicate(stdin_data, timeout=120)
    peak.thread.join(timeout=5)
    return proc.returncode, out.decode(), err.decode(), peak.peak


# ---- output templates rendered by jinja2 ----

TEMPLATES = [
    "{{ event.content }}",
    "{{ event.content | upper }}|{{ event.content | title }}|{{ event.content | trim }}",
    "[{{ event.missing }}|{{ event.missing.deeper }}|{{ event.missing | upper }}|{{ event.missing | default('d') }}]",
    "{{ 2 ** 10 }} {{ 1e3 }} {{ 7 // 2 }} {{ 7 % 3 }} {{ 1 / 4 }}",
    "{{ event.content[0:5] }}|{{ event.content[::-1] }}|{{ event.content[-3:] }}",
    "{% set d = {'b': 2, 'a': 1} %}{{ d | dictsort }}|{{ d | tojson }}|{{ d.b }}",
    "{% raw %}{{ not rendered }}{% endraw %}",
    "{{ event.content | truncate(9) }}|{{ 3.14159 | round(2) }}|{{ event.content | list | length }}",
    "{{ [1, 2, 3] | sum }}|{{ [3, 1, 2] | sort | join(',') }}|{{ [1, 2] | reverse | list }}",
    "{{ ['a', 'b'] | map('upper') | join }}|{{ '%s-%d' | format('x', 3) }}|{{ 'ab' | center(6) }}|"
    "{{ event.content | wordcount }}",
    "{% for w in event.content.split() %}{{ loop.index }}={{ w }}{% if not loop.last %},{% endif %}{% endfor %}",
    "{% for x in [] %}x{% else %}empty{% endfor %}",
    "{{ event.content is string }}|{{ event.missing is defined }}|{{ event.correlation_id is none }}|{{ 4 is even }}",
    "{{ event | tojson }}",
    "{{ event.content | tojson }}|{{ [1, 'a', none, true] | tojson }}",
    "{{ none }}|{{ true }}|{{ false }}|{{ event.content | safe }}|{{ '<b>' }}",
    "{% for k, v in event | dictsort %}{{ k }};{% endfor %}",
    "{{ event.kind ~ '/' ~ event.source ~ '/' ~ event.connector }}",
    "{% if event.content | length > 3 %}long{% else %}short{% endif %}",
    "{{ event.content | replace('world', 'there') }}|{{ event.content | e }}",
    "two lines\n\n",
    "{{- '  x  ' -}}  {# a comment #}",
    # Many pieces (more than one write takes), long ones, and texts past ASCII.
    "{% for i in range(3000) %}{{ i }},{% endfor %}",
    "{{ 'ab' * 1500000 }}|{{ event.content }}|{{ 'é✓' * 400000 }}",
    "{{ event.content }}\n{{ event.missing }}",
    "{{ 7 }}",
    "",
]


def jinja_env():
    return jinja2.Environment(autoescape=False, undefined=jinja2.ChainableUndefined, keep_trailing_newline=False)


def test_output_templates_render_as_jinja2_does(tmp_path):
    # Each template twice: as it renders, and with a line feed added where
    # the text does not end with one. A template that fails part way writes
    # nothing.
    outputs = ["outputs:"]
    for i, template in enumerate(["{{ event | tojson }}", *TEMPLATES]):
        for newline in ("false", "true"):
            outputs += [f"  - type: file_append", f"    name: out{i}-{newline}", f"    path: out{i}-{newline}.txt",
                        f"    on: [UserMessageReceived]", f"    newline: {newline}",
                        f"    template: {json.dumps(template)}"]
    outputs += ["  - type: file_append", "    name: broken", "    path: broken.txt", "    on: [UserMessageReceived]",
                "    template: \"{{ event.content }}{{ 1 / 0 }}\""]
    extra = "connectors:\n  - type: stdin\n    name: feed\n" + "\n".join(outputs) + "\n"
    count = 2 * (len(TEMPLATES) + 1)
    done = lambda: len(events_of(tmp_path, "outbound_dispatched")) >= count  # noqa: E731
    hold = held_until(done)
    with LlmStandIn(hold) as llm:
        write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=extra)
        code, out, err, _ = run_velk(tmp_path, b"Hello <world> & friends\n", hold)
    assert code == 0, err
    assert len(events_of(tmp_path, "outbound_dispatched")) == count

    record = json.loads((tmp_path / "out0-false.txt").read_text())
    assert record["content"] == "Hello <world> & friends" and record["kind"] == "user_message_received"
    env = jinja_env()
    for i, template in enumerate(TEMPLATES, start=1):
        expected = env.from_string(template).render(event=record)
        assert (tmp_path / f"out{i}-false.txt").read_text(encoding="utf-8") == expected, template
        lined = expected if expected.endswith("\n") else expected + "\n"
        assert (tmp_path / f"out{i}-true.txt").read_text(encoding="utf-8") == lined, template
    failed = [payload(e) for e in events_of(tmp_path, "outbound_failed")]
    assert [f["sink"] for f in failed] == ["broken"] and "division by zero" in failed[0]["reason"]
    assert not (tmp_path / "broken.txt").exists()


def test_output_records_keep_the_types_of_their_values(tmp_path):
    # Every event of a run through one output: each record's payload members
    # reach the template as the event holds them (booleans, whole numbers,
    # nulls, lists and objects keep their types).
    extra = ("connectors:\n  - type: stdin\n    name: feed\n"
             "outputs:\n  - type: file_append\n    name: all\n    path: all.txt\n"
             "    template: \"{{ event | tojson }}\"\n")
    with LlmStandIn(held_until(lambda: events_of(tmp_path, "outbound_dispatched"))) as llm:
        write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=extra)
        code, out, err, _ = run_velk(tmp_path, b"hello\n")
    assert code == 0, err
    lines = [json.loads(line) for line in (tmp_path / "all.txt").read_text().splitlines()]
    delivered = [e for e in events_of(tmp_path) if e.kind_tag not in ("outbound_dispatched", "outbound_failed")]
    assert len(lines) == len(delivered) > 5
    kinds = set()
    for record, event in zip(lines, delivered):
        assert record["kind"] == event.kind_tag
        if event.kind_tag in ("user_message_received", "response_ready"):
            continue
        kinds.add(event.kind_tag)
        for key, value in payload(event).items():
            assert json.dumps(record[key]) == json.dumps(value), (event.kind_tag, key)
    assert {"workflow_started", "workflow_node_completed", "llm_call_completed"} <= kinds


@pytest.mark.parametrize("template, message", [
    ("{{ event.kind ", "unexpected end of template"),
    ("{% if %}x{% endif %}", "Expected an expression"),
    ("{{ event | nosuchfilter }}", "No filter named 'nosuchfilter'"),
])
def test_template_syntax_errors_fail_the_build(tmp_path, template, message):
    extra = ("outputs:\n  - type: stdout\n    name: show\n    template: " + json.dumps("SECRETTEXT " + template) + "\n")
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"wait": ONE_STEP}, extra=extra)
    code, out, err, _ = run_velk(tmp_path)
    assert code == 1
    assert err.startswith("error: outputs: invalid config for 'show' (type 'stdout'): template: "), err
    assert message in err
    assert "SECRETTEXT" not in err


# ---- the terminal prompt beside the stdin connector ----

def pending_approval(root):
    (root / ".velk").mkdir(parents=True, exist_ok=True)
    store = EventStore(str(root / ".velk" / "events.db"))
    request = Event("run-1", {"type": "ApprovalRequested", "data": {
        "approval_id": "ap-1", "stream_id": "run-1:step:x", "description": "rm -rf build",
        "explanation": None, "channel": "terminal"}}, "orchestrator")
    request.with_correlation(str(uuid.uuid4()))
    store.append(request)


STDIN_PROJECT = "connectors:\n  - type: stdin\n    name: feed\n"


def test_stdin_connector_and_terminal_prompt_under_a_pty(tmp_path):
    decided = lambda: events_of(tmp_path, "approval_granted") or events_of(tmp_path, "approval_denied")  # noqa: E731
    lines = lambda: len(events_of(tmp_path, "user_message_received")) >= 2  # noqa: E731
    master, slave = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    with LlmStandIn(held_until(lambda: decided() and lines())) as llm:
        write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=STDIN_PROJECT)
        pending_approval(tmp_path)
        proc = subprocess.Popen([velk_command(), "run", "wait", "-d", str(tmp_path)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(),
                                preexec_fn=take_terminal, pass_fds=(slave,))
        os.close(slave)
        try:
            seen = b""
            deadline = time.monotonic() + 30
            while b"approve? [y/N]: " not in seen and time.monotonic() < deadline:
                if select.select([master], [], [], 0.2)[0]:
                    seen += os.read(master, 4096)
            assert b"rm -rf build" in seen and b"approve? [y/N]: " in seen, seen
            # Data lines go to the pipe; the answer to the terminal.
            proc.stdin.write(b"first line\ny\n")
            proc.stdin.flush()
            os.write(master, b"y\n")
            proc.stdin.write(b"last line\n")
            proc.stdin.close()
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
            os.close(master)
    granted = events_of(tmp_path, "approval_granted")
    assert [payload(e)["decided_by"] for e in granted] == ["terminal:terminal"]
    assert not events_of(tmp_path, "approval_denied")
    texts = [payload(e)["content"]["User"] for e in events_of(tmp_path, "user_message_received")]
    assert texts == ["first line", "y", "last line"]


def test_without_a_terminal_the_prompt_is_denied(tmp_path):
    decided = lambda: events_of(tmp_path, "approval_denied")  # noqa: E731
    with LlmStandIn(held_until(decided)) as llm:
        write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=STDIN_PROJECT)
        pending_approval(tmp_path)
        code, out, err, _ = run_velk(tmp_path, b"y\n", start_new_session=True)
    assert code == 0, err
    denied = events_of(tmp_path, "approval_denied")
    assert [payload(e)["reason"] for e in denied] == ["terminal_unavailable"]
    assert [payload(e)["content"]["User"] for e in events_of(tmp_path, "user_message_received")] == ["y"]


# ---- outputs at the edges of a run ----

EDGES_PROJECT = """connectors:
  - type: file_read
    name: inbox
    path: in.txt
    mode: whole
outputs:
  - type: http_post
    name: hook
    url: {url}/in
    on: [UserMessageReceived, ResponseReady, PipelineCompleted]
    body_template: "{{{{ event.kind }}}}"
    retry: {{attempts: 1}}
"""


@pytest.mark.parametrize("receiver", ["slow", "silent"])
def test_outputs_take_what_connectors_publish_at_start_and_what_is_queued_at_shut_down(tmp_path, receiver):
    # The connector publishes while the build is still starting things; the
    # receiver holds its answer to ResponseReady until the run has ended, so
    # that PipelineCompleted is still queued when the shut-down begins. A
    # silent receiver never answers: the grace runs out.
    gone = threading.Event()

    def handle(h):
        kind = outer.requests[-1][3].decode()
        if kind == "response_ready":
            if receiver == "silent":
                gone.wait(60)
                return
            wait_for(lambda: events_of(tmp_path, "pipeline_completed"))
            time.sleep(0.5)  # a slow receiver: the run's shut-down begins meanwhile
        answer(h, 200, "{}")

    outer = Peer(handle)
    (tmp_path / "in.txt").write_text("from the inbox")
    try:
        with LlmStandIn(lambda body: "the answer") as llm:
            write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=EDGES_PROJECT.format(url=outer.url))
            code, out, err, _ = run_velk(tmp_path)
    finally:
        gone.set()
        outer.close()
    assert code == 0, err
    sent = [body.decode() for _, _, _, body in outer.requests]
    assert sent[0] == "user_message_received", sent
    records = {}
    for e in events_of(tmp_path, "outbound_dispatched") + events_of(tmp_path, "outbound_failed"):
        data = payload(e)
        records.setdefault(data["triggered_by"], []).append(data.get("reason", data.get("status")))
    if receiver == "slow":
        assert records == {"user_message_received": [200], "response_ready": [200], "pipeline_completed": [200]}
        assert sent == ["user_message_received", "response_ready", "pipeline_completed"]
    else:
        # The receiver had the request of response_ready: what became of it is not known.
        unknown = "cut at shut-down after the request was sent: the outcome is unknown"
        assert records == {"user_message_received": [200], "response_ready": [unknown],
                           "pipeline_completed": ["cancelled at shut-down"]}
        assert sent == ["user_message_received", "response_ready"]


# ---- what peers send back is bounded ----

def poll_entry(url, extra=""):
    return ("connectors:\n  - type: http_poll\n    name: feed\n    url: " + url + "\n    interval_secs: 1\n"
            "    extract: {items: '$.items[*]', stream_id: $.s, content: $.c}\n" + extra)


def test_oversized_poll_answer_is_dropped_within_bounded_memory(tmp_path):
    peer = Peer(lambda h: endless(h, 200, seconds=20))
    try:
        with LlmStandIn(held_until(lambda: len(peer.requests) >= 2)) as llm:
            write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=poll_entry(peer.url + "/feed"))
            code, out, err, peak = run_velk(tmp_path)
    finally:
        peer.close()
    assert code == 0, err
    assert len(peer.requests) >= 2
    assert not events_of(tmp_path, "user_message_received")
    assert 0 < peak < MEMORY_BOUND, peak


def test_endless_llm_reply_fails_the_call_within_bounded_memory(tmp_path):
    peer = Peer(lambda h: endless(h, 200, seconds=60))
    try:
        write_project(tmp_path, peer.url + "/v1", {"wait": ONE_STEP})
        code, out, err, peak = run_velk(tmp_path)
    finally:
        peer.close()
    assert "response body too large" in out + err
    assert 0 < peak < MEMORY_BOUND, peak


def test_long_llm_error_body_is_quoted_short(tmp_path):
    peer = Peer(lambda h: answer(h, 500, "E" * 5_000_000, "text/plain"))
    try:
        write_project(tmp_path, peer.url + "/v1", {"wait": ONE_STEP})
        code, out, err, _ = run_velk(tmp_path)
    finally:
        peer.close()
    assert "E" * 4096 + "\u2026" in out + err
    assert "E" * 4097 not in out + err


def test_endless_2xx_answer_to_a_post_is_not_read(tmp_path):
    peer = Peer(lambda h: endless(h, 200, seconds=20))
    extra = (STDIN_PROJECT + "outputs:\n  - type: http_post\n    name: hook\n    url: " + peer.url + "/in\n"
             "    on: [UserMessageReceived]\n")
    try:
        hold = held_until(lambda: events_of(tmp_path, "outbound_dispatched"))
        with LlmStandIn(hold) as llm:
            write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=extra)
            code, out, err, peak = run_velk(tmp_path, b"ping\n", hold)
    finally:
        peer.close()
    assert code == 0, err
    assert [payload(e)["status"] for e in events_of(tmp_path, "outbound_dispatched")] == [200]
    method, path, headers, body = peer.requests[0]
    # A POST without a body carries no content type of its own.
    assert (method, path, body) == ("POST", "/in", b"")
    assert "Content-Type" not in headers
    assert 0 < peak < MEMORY_BOUND, peak


# What the receiver of each redirect got at the new address (method and body),
# and what the output recorded: dispatched only when the body arrived there
# by POST; a 303, which would turn the POST into a GET without the body, ends
# the delivery as its status. "loop" redirects (307) to itself and "pingpong"
# to an address that redirects back: neither is followed back to an address
# already posted to, so the body goes to each address once; "far" redirects
# to a new address at every hop: 10 are followed. Each ends the delivery
# without another attempt.
LOOP = "redirect not followed: redirect loop: back to an address already requested"
REDIRECTS = [
    (301, [("POST", b"ping")], ("outbound_dispatched", 200)),
    (302, [("POST", b"ping")], ("outbound_dispatched", 200)),
    (303, [], ("outbound_failed", "HTTP 303 See Other")),
    (307, [("POST", b"ping")], ("outbound_dispatched", 200)),
    (308, [("POST", b"ping")], ("outbound_dispatched", 200)),
    ("loop", [], ("outbound_failed", LOOP)),
    ("pingpong", [], ("outbound_failed", LOOP)),
    ("far", [], ("outbound_failed", "redirect not followed: too many redirects (more than 10)")),
]


def redirect(h, status, to):
    h.send_response(status)
    h.send_header("Location", to)
    h.send_header("Content-Length", "0")
    h.end_headers()


def test_a_redirected_post_is_recorded_as_sent_only_when_its_body_arrived(tmp_path):
    def handle(h):
        if h.path == "/moved/loop":
            redirect(h, 307, h.path)
        elif h.path == "/moved/pingpong":
            redirect(h, 307, "/pong")
        elif h.path == "/pong":
            redirect(h, 308, "/moved/pingpong")
        elif h.path == "/moved/far" or h.path.startswith("/far/"):
            redirect(h, 307, f"/far/{int(h.path.rsplit('/', 1)[1]) + 1 if h.path.startswith('/far/') else 1}")
        elif h.path.startswith("/moved/"):
            redirect(h, int(h.path.rsplit("/", 1)[1]), "/landed/" + h.path.rsplit("/", 1)[1])
        else:
            answer(h, 200, "{}")

    peer = Peer(handle)
    outputs = "".join(f"  - type: http_post\n    name: hook{code}\n    url: {peer.url}/moved/{code}\n"
                      "    on: [UserMessageReceived]\n    body_template: \"{{ event.content }}\"\n"
                      "    retry: {backoff_secs: [0]}\n"
                      for code, _, _ in REDIRECTS)
    extra = STDIN_PROJECT + "outputs:\n" + outputs

    def records():
        return [e for e in events_of(tmp_path) if e.kind_tag in ("outbound_dispatched", "outbound_failed")]

    try:
        hold = held_until(lambda: len(records()) >= len(REDIRECTS))
        with LlmStandIn(hold) as llm:
            write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=extra)
            code, out, err, _ = run_velk(tmp_path, b"ping\n", hold)
    finally:
        peer.close()
    assert code == 0, err
    recorded = {payload(e)["sink"]: (e.kind_tag, payload(e).get("status", payload(e).get("reason")))
                for e in records()}
    for status, landed, record in REDIRECTS:
        sent = [(m, b) for m, p, _, b in peer.requests if p == f"/moved/{status}"]
        got = [(m, b) for m, p, _, b in peer.requests if p == f"/landed/{status}"]
        assert (status, sent, got, recorded[f"hook{status}"]) == (status, [("POST", b"ping")], landed, record)
    assert [(m, b) for m, p, _, b in peer.requests if p == "/pong"] == [("POST", b"ping")]
    assert sorted(p for _, p, _, _ in peer.requests if p.startswith("/far/")) == \
        sorted(f"/far/{i}" for i in range(1, 11))


def test_a_nine_megabyte_cursor_is_not_taken(tmp_path):
    answers = [
        {"items": [{"s": "s", "c": "one", "id": "5"}]},
        {"items": [{"s": "s", "c": "two", "id": "9" * (9 * 1024 * 1024)}]},
        {"items": []},
    ]

    def handle(h):
        index = min(len(peer.requests), len(answers)) - 1
        answer(h, 200, json.dumps(answers[index]))

    peer = Peer(handle)
    cursor = "    cursor: {param: since, from_item: $.id}\n"
    try:
        with LlmStandIn(held_until(lambda: len(peer.requests) >= 3)) as llm:
            write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=poll_entry(peer.url + "/feed", cursor))
            code, out, err, _ = run_velk(tmp_path)
    finally:
        peer.close()
    assert code == 0, err
    paths = [p for _, p, _, _ in peer.requests]
    assert paths[:3] == ["/feed", "/feed?since=5", "/feed?since=5"]
    with sqlite3.connect(tmp_path / ".velk" / "connectors.db") as db:
        assert db.execute("SELECT cursor FROM connector_cursors WHERE name = 'feed'").fetchall() == [("5",)]
    # The items of the refused answer were not published.
    texts = [payload(e)["content"]["User"] for e in events_of(tmp_path, "user_message_received")]
    assert texts == ["one"]
