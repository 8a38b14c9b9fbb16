"""`velk serve` in a subprocess: requests from other processes and from an
inbound webhook, one stream at a time, Ctrl-C, SIGTERM and the shut-down.

The model is the stand-in endpoint on 127.0.0.1; requests are appended with
the Python EventStore from this test process, which is another process than
the server. Waits are bounded only to keep a broken build from hanging the
suite; nothing is asserted about how long anything takes.
"""

import datetime
import errno
import hashlib
import hmac
import json
import os
import pathlib
import queue
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import HttpFailure, LlmStandIn, calls_then, last_user_text, tool_call, write_project  # noqa: E402

import _velk_core  # noqa: E402
from _velk_core import Event, EventStore  # noqa: E402
from cli_support import (KilledAtExit, hook_connector, listening_port, post_hook, tagged_processes,  # noqa: E402
                         velk_command, wait_until)

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp"
SDK_SERVER = str(FIXTURES / "sdk_server.py")
WAIT = 60  # seconds; only a guard against a hang

PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'
OTHER = 'name: other\nsteps:\n  - id: only\n    agent: assistant\n    task: "other"\n'
RECEIVED = re.compile(r"^  -> received PipelineRequested for 'main' \(corr=([0-9a-f-]{36}), stream=(.*)\)$")


def clean_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "HOOK_TOKEN"}


def events(root):
    return EventStore(str(root / ".velk" / "events.db")).read_all(0, 100000)


def of_kind(root, kind, stream=None):
    return [e for e in events(root) if e.kind["type"] == kind and (stream is None or e.stream_id == stream)]


def append_request(root, stream, pipeline="main", inputs=None, source="ops", correlation=None):
    inputs = {"message": "hello"} if inputs is None else inputs
    event = Event(stream, {"type": "PipelineRequested", "data": {"pipeline": pipeline, "inputs": inputs}},
                  source)
    if correlation:
        event.with_correlation(correlation)
    EventStore(str(root / ".velk" / "events.db")).append(event)
    return event


def completion(root, stream):
    found = wait_until(lambda: of_kind(root, "PipelineCompleted", stream), f"PipelineCompleted on {stream}")
    assert len(found) == 1
    return found[0]


class Serve(KilledAtExit):
    """`velk serve main` (or `pipeline`) in its own session (its own process group)."""

    def __init__(self, root, *args, poll=20, env=None, pipeline="main"):
        self.proc = subprocess.Popen(
            [velk_command(), "serve", pipeline, "--dir", str(root), "--poll-interval-ms", str(poll), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            env=env or clean_env(), start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def line(self, pattern):
        """The next line (newline cut off) that matches `pattern`; earlier lines are kept in `seen`."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r}; got {self.seen!r}") from None
            if line is None:
                raise AssertionError(f"serve ended without {pattern!r}; got {self.seen!r}; "
                                     f"stderr {self.proc.stderr.read()!r}")
            self.seen.append(line)
            if re.search(pattern, line):
                return line.rstrip("\n")

    def ready(self):
        self.line(r"^  press Ctrl\+C to stop$")
        return self

    def interrupt(self, group=False, sig=signal.SIGINT):
        if group:
            os.killpg(self.proc.pid, sig)
        else:
            self.proc.send_signal(sig)

    def finish(self, timeout=WAIT):
        status = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=WAIT)
        while (line := self.lines.get()) is not None:
            self.seen.append(line)
        return status, "".join(self.seen), self.proc.stderr.read()


class Held:
    """A model that holds each reply until `until` requests wait at once, or until released."""

    def __init__(self, answer="the answer", until=2):
        self.answer = answer
        self.until = until
        self.cond = threading.Condition()
        self.waiting = 0
        self.most = 0
        self.released = False

    def __call__(self, body):
        with self.cond:
            self.waiting += 1
            self.most = max(self.most, self.waiting)
            self.cond.notify_all()
            self.cond.wait_for(lambda: self.most >= self.until or self.released, timeout=WAIT)
            self.waiting -= 1
        return self.answer

    def wait_waiting(self, n):
        with self.cond:
            assert self.cond.wait_for(lambda: self.most >= n, timeout=WAIT), "requests never reached the model"

    def release(self):
        with self.cond:
            self.released = True
            self.cond.notify_all()


def project(root, llm, extra=""):
    write_project(root, llm.base_url, {"main": PIPELINE, "other": OTHER}, extra=extra)
    return root


def test_banner_and_a_request_from_another_process(tmp_path):
    with LlmStandIn(lambda body: "the answer") as llm, Serve(project(tmp_path, llm), poll=20) as serve:
        banner = [serve.line(".*") for _ in range(4)]
        assert "\n".join(banner) + "\n" == (
            "velk serve: listening for PipelineRequested events targeting 'main'\n"
            f"  store: {tmp_path / '.velk' / 'events.db'}\n"
            "  poll:  20ms\n"
            "  press Ctrl+C to stop\n")

        append_request(tmp_path, "ops-1", pipeline="other")
        append_request(tmp_path, "ops-1", inputs={"message": "hi"})
        corr, stream = RECEIVED.match(serve.line("received")).groups()
        assert stream == "ops-1"
        done = completion(tmp_path, "ops-1")
        assert done.source == "velk-serve" and done.correlation_id == corr
        assert done.kind["data"] == {"pipeline": "main", "success": True, "final_output": "the answer", "error": None}
        started = of_kind(tmp_path, "WorkflowStarted", "ops-1")
        assert [e.correlation_id for e in started] == [corr]
        assert all(e.correlation_id == corr for e in events(tmp_path) if e.stream_id.startswith("ops-1:"))
        assert "answer hi" in json.dumps(llm.requests)

        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    assert out.endswith("\nshutting down\u2026\n")
    # The request for the other pipeline was passed over without a word.
    assert "other" not in out and len(llm.requests) == 1


def test_requests_naming_their_correlation_and_control_characters(tmp_path):
    given = str(uuid.uuid4())
    with LlmStandIn(lambda body: "ok") as llm, Serve(project(tmp_path, llm)) as serve:
        serve.ready()
        append_request(tmp_path, "evil\x1b]0;title\x07\nx", correlation=given)
        line = serve.line("received")
        assert line == f"  -> received PipelineRequested for 'main' (corr={given}, stream=evil\\x1b]0;title\\x07\\nx)"
        assert completion(tmp_path, "evil\x1b]0;title\x07\nx").correlation_id == given
        serve.interrupt()
        assert serve.finish()[0] == 0


def test_a_velk_run_of_another_process_is_not_served_again(tmp_path):
    with LlmStandIn(lambda body: "ran") as llm, Serve(project(tmp_path, llm)) as serve:
        serve.ready()
        r = subprocess.run([velk_command(), "run", "main", "-i", "message=x", "-d", str(tmp_path)],
                           capture_output=True, text=True, env=clean_env(), timeout=WAIT, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        # A later request from elsewhere is served, so serve has read past the run's records.
        append_request(tmp_path, "marker")
        completion(tmp_path, "marker")
        serve.interrupt()
        status, out, _ = serve.finish()
    assert status == 0
    run_stream = [e.stream_id for e in of_kind(tmp_path, "PipelineRequested") if e.source == "engine"]
    assert len(run_stream) == 1 and run_stream[0].startswith("pipeline-main-")
    assert len(of_kind(tmp_path, "WorkflowStarted", run_stream[0])) == 1
    assert [e.source for e in of_kind(tmp_path, "PipelineCompleted", run_stream[0])] == ["engine"]
    assert out.count("received") == 1 and "stream=marker" in out


def test_requests_of_different_streams_overlap(tmp_path):
    model = Held()
    with LlmStandIn(model) as llm, Serve(project(tmp_path, llm)) as serve:
        serve.ready()
        append_request(tmp_path, "a")
        append_request(tmp_path, "b")
        # Both runs reach the model while neither has an answer.
        model.wait_waiting(2)
        assert completion(tmp_path, "a").kind["data"]["success"]
        assert completion(tmp_path, "b").kind["data"]["success"]
        serve.interrupt()
        assert serve.finish()[0] == 0
    assert model.most == 2


def test_requests_of_one_stream_run_one_after_another(tmp_path):
    model = Held()
    with LlmStandIn(model) as llm, Serve(project(tmp_path, llm)) as serve:
        serve.ready()
        append_request(tmp_path, "chat")
        append_request(tmp_path, "chat")
        serve.line("received")
        serve.line("received")
        model.wait_waiting(1)
        # Both requests are taken; only the first may be at the model now.
        model.release()
        wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted", "chat")) == 2, "both completions")
        serve.interrupt()
        assert serve.finish()[0] == 0
    assert model.most == 1
    served = [(e.kind["type"], e.correlation_id) for e in events(tmp_path) if e.stream_id == "chat" and e.source != "ops"]
    first, second = served[0][1], served[-1][1]
    assert first != second
    # Every record of the first run, its PipelineCompleted last, precedes every record of the second.
    assert [c for _, c in served] == [first] * (len(served) // 2) + [second] * (len(served) // 2)
    assert served[len(served) // 2 - 1][0] == "PipelineCompleted" and served[len(served) // 2][0] == "WorkflowStarted"


def mcp_entry(tag):
    return {"name": "demo", "command": [sys.executable, SDK_SERVER], "env": {"VELK_TEST_TAG": tag}, "allow": ["echo"]}


@pytest.mark.parametrize("group, sig", [(False, signal.SIGINT), (True, signal.SIGINT), (False, signal.SIGTERM)],
                         ids=["serve-alone", "process-group", "sigterm"])
def test_a_stop_interrupts_the_running_request_and_shuts_down(tmp_path, group, sig):
    tag = uuid.uuid4().hex
    model = Held()
    extra = ("mcp_servers:\n  - " + json.dumps(mcp_entry(tag)) + "\n"
             "connectors:\n"
             "  - {type: http_inbound, name: hook, port: 0, path: /hook,"
             " extract: {stream_id: $.chat, content: $.text}, pipeline: main}\n")
    with LlmStandIn(model) as llm, Serve(project(tmp_path, llm, extra)) as serve:
        serve.ready()
        port = listening_port(serve.proc.pid)
        assert tagged_processes(tag)
        append_request(tmp_path, "long")
        model.wait_waiting(1)
        serve.interrupt(group, sig)
        status, out, err = serve.finish()
        model.release()
    assert status == 0, err
    assert out.endswith("\nshutting down\u2026\n")
    done = of_kind(tmp_path, "PipelineCompleted", "long")
    assert [(e.source, e.kind["data"]["success"], e.kind["data"]["error"]) for e in done] == [
        ("velk-serve", False, "interrupted")]
    down = [e.kind["data"] for e in of_kind(tmp_path, "McpServerDisconnected")]
    assert down == [{"server": "demo", "reason": "shutdown"}]
    assert tagged_processes(tag) == []
    # The webhook went with the connectors.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


def test_a_background_serve_stops_on_sigterm(tmp_path):
    """Started with `&` by a script, serve has SIGINT ignored: SIGTERM stops it cleanly."""
    tag = uuid.uuid4().hex
    model = Held()
    out, pid_file = tmp_path / "serve.out", tmp_path / "serve.pid"
    extra = "mcp_servers:\n  - " + json.dumps(mcp_entry(tag)) + "\n"
    script = (f"'{velk_command()}' serve main --dir '{tmp_path}' --poll-interval-ms 20 > '{out}' 2>&1 "
              f"< /dev/null & echo $! > '{pid_file}'; wait $!")
    with LlmStandIn(model) as llm:
        project(tmp_path, llm, extra)
        shell = subprocess.Popen(["bash", "-c", script], env=clean_env(), start_new_session=True)
        try:
            wait_until(lambda: out.exists() and "  stop with SIGTERM: kill " in out.read_text(), "the banner")
            pid = int(pid_file.read_text())
            # The banner says how this serve can be stopped, since Ctrl+C cannot.
            assert (f"  stop with SIGTERM: kill {pid}   (Ctrl+C is ignored in this process)\n" in out.read_text()
                    and "Ctrl+C to stop" not in out.read_text())
            ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", pathlib.Path(f"/proc/{pid}/status").read_text(),
                                    re.M).group(1), 16)
            assert ignored & (1 << (signal.SIGINT - 1))
            append_request(tmp_path, "long")
            model.wait_waiting(1)
            os.kill(pid, signal.SIGTERM)
            status = shell.wait(timeout=WAIT)
        finally:
            if shell.poll() is None:
                os.killpg(shell.pid, signal.SIGKILL)
            model.release()
    assert status == 0, out.read_text()
    assert out.read_text().endswith("\nshutting down\u2026\n")
    done = of_kind(tmp_path, "PipelineCompleted", "long")
    assert [(e.source, e.kind["data"]["error"]) for e in done] == [("velk-serve", "interrupted")]
    assert [e.kind["data"]["reason"] for e in of_kind(tmp_path, "McpServerDisconnected")] == ["shutdown"]
    assert tagged_processes(tag) == []


SLOW_PYTHON_TOOL = """
import time

def slow(seconds: int):
    \"\"\"Sleeps the given seconds.\"\"\"
    time.sleep(seconds)
    return "late"
slow._velk_tool = True
"""


@pytest.mark.parametrize("tool", ["slow", "mcp__demo__slow"], ids=["python", "mcp"])
def test_a_stop_records_the_running_tool_call_before_the_run_ends(tmp_path, tool):
    """The call outlasts the run's wait for its steps: it is recorded as stopped, then the run ends."""
    tag = uuid.uuid4().hex
    server = dict(mcp_entry(tag), allow=["slow"])
    extra = "policy:\n  enabled: true\n  allow: ['*']\nmcp_servers:\n  - " + json.dumps(server) + "\n"
    agent = f"name: assistant\ntools: [{tool}]\n"
    with LlmStandIn(calls_then([tool_call("c1", tool, {"seconds": 600})])) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE}, agents={"assistant": agent}, extra=extra)
        (tmp_path / "tools" / "slow.py").write_text(SLOW_PYTHON_TOOL)
        with Serve(tmp_path) as serve:
            serve.ready()
            append_request(tmp_path, "long")
            wait_until(lambda: of_kind(tmp_path, "ToolCallRequested"), "the tool call")
            serve.interrupt()
            status, out, err = serve.finish()
    assert status == 0, err
    assert out.endswith("\nshutting down\u2026\n")
    run = [e for e in events(tmp_path) if e.stream_id.startswith("long")]
    kinds = [e.kind["type"] for e in run]
    assert kinds.count("ToolCallCompleted") == 1
    [done] = [e.kind["data"] for e in run if e.kind["type"] == "ToolCallCompleted"]
    assert (done["call_id"], done["result"], done["is_error"]) == (
        "c1", "[tool error] interrupted: the run was stopped", True)
    assert kinds.index("ToolCallCompleted") < kinds.index("WorkflowCompleted") < kinds.index("PipelineCompleted")
    [end] = [e for e in run if e.kind["type"] == "PipelineCompleted"]
    assert (end.source, end.kind["data"]["error"]) == ("velk-serve", "interrupted")
    assert tagged_processes(tag) == []


def test_cli_main_gives_ctrl_c_back_to_python(tmp_path):
    with LlmStandIn(lambda body: "x") as llm:
        project(tmp_path, llm)
        program = textwrap.dedent(f"""
            import sys, time, _velk_core
            status = _velk_core.cli_main(["velk", "serve", "main", "--dir", {str(tmp_path)!r}])
            try:
                # Announced inside the try, so the test's second Ctrl-C cannot land before it.
                print("returned", status, flush=True)
                time.sleep({WAIT})
                print("no interrupt", flush=True)
            except KeyboardInterrupt:
                print("KeyboardInterrupt", flush=True)
        """)
        proc = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True, env=clean_env())
        try:
            lines = []
            for line in proc.stdout:
                lines.append(line)
                if line.startswith("  press Ctrl+C"):
                    proc.send_signal(signal.SIGINT)
                if line.startswith("returned"):
                    proc.send_signal(signal.SIGINT)
                    break
            rest = proc.communicate(timeout=WAIT)[0]
        finally:
            if proc.poll() is None:
                proc.kill()
    assert lines[-2:] == ["shutting down\u2026\n", "returned None\n"]
    assert rest == "KeyboardInterrupt\n"


def test_an_unknown_approval_mode_ends_the_servers_too(tmp_path):
    tag = uuid.uuid4().hex
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"main": PIPELINE},
                  extra="mcp_servers:\n  - " + json.dumps(mcp_entry(tag)) + "\n")
    r = subprocess.run([velk_command(), "serve", "main", "--approval", "Foo", "-d", str(tmp_path)],
                       capture_output=True, text=True, env=clean_env(), timeout=WAIT, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.startswith("error: unknown approval mode 'Foo'")
    assert "listening" not in r.stdout
    assert [e.kind["data"]["reason"] for e in of_kind(tmp_path, "McpServerDisconnected")] == ["shutdown"]
    assert tagged_processes(tag) == []


def test_webhook_request_is_served_and_its_answer_appended(tmp_path):
    answers = tmp_path / "answers.txt"
    (tmp_path / ".env").write_text("HOOK_TOKEN=s3cret-token\n")
    extra = textwrap.dedent(f"""\
        connectors:
          - type: http_inbound
            name: hook
            port: 0
            path: /hook
            auth: {{type: bearer, token: "${{env.HOOK_TOKEN}}"}}
            extract: {{stream_id: $.chat, content: $.text}}
            pipeline: main
        outputs:
          - type: file_append
            path: {json.dumps(str(answers))}
            on: [ResponseReady]
            template: "{{{{ event.content }}}}"
        """)

    def post(token, port):
        return post_hook(port, token, "chat-7", "what time", timeout=WAIT)

    with LlmStandIn(lambda body: "it is noon") as llm, \
            Serve(project(tmp_path, llm, extra), env=clean_env()) as serve:
        serve.ready()
        port = listening_port(serve.proc.pid)
        assert post("wrong", port) == 401
        assert 200 <= post("s3cret-token", port) < 300
        corr, stream = RECEIVED.match(serve.line("received")).groups()
        assert stream == "chat-7"
        wait_until(lambda: answers.exists() and answers.read_text(), "the appended answer")
        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    assert answers.read_text() == "it is noon\n"
    assert "what time" in json.dumps(llm.requests)
    request = [e for e in of_kind(tmp_path, "PipelineRequested") if e.stream_id == "chat-7"]
    assert [(e.source, e.correlation_id) for e in request] == [("hook", corr)]
    assert completion(tmp_path, "chat-7").correlation_id == corr
    assert out.count("received") == 1


def exchange(port, head, body=b"", then=None):
    """Sends one raw request on a fresh connection; its reply's status, and whether the
    server closed the connection after it. `then`, sent next on the same connection
    when it stayed open, must be answered (any status) for it to count as open."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(head.replace(b"\n", b"\r\n") + b"\r\n" + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, f"closed before a reply: {data!r}"
            data += chunk
        reply_head, rest = data.split(b"\r\n\r\n", 1)
        status = int(reply_head.split(b" ", 2)[1])
        length = re.search(rb"(?im)^content-length:\s*(\d+)", reply_head)
        want = int(length.group(1)) if length else 0
        while len(rest) < want:
            chunk = s.recv(65536)
            assert chunk, "closed within the reply's body"
            rest += chunk
        if then is None:
            try:
                closed = s.recv(1) == b""
            except ConnectionResetError:
                closed = True
            return status, closed
        s.sendall(then)
        second = s.recv(65536)
        return status, (not second.startswith(b"HTTP/1.1 "))


def test_a_webhook_request_whose_body_length_is_told_twice_is_refused_and_its_connection_closed(tmp_path):
    # Content-Length and Transfer-Encoding both, two Content-Lengths (equal
    # ones too: a proxy in front may not have read them as one), a coding
    # besides chunked, a folded Content-Length or Transfer-Encoding: 400, the
    # connection closed, nothing served. A single Content-Length or chunked body is served and
    # the connection kept.
    (tmp_path / ".env").write_text("HOOK_TOKEN=s3cret-token\n")
    extra = hook_connector()

    def body(chat):
        return json.dumps({"chat": chat, "text": "hi"}).encode()

    def head(*headers):
        lines = [b"POST /hook HTTP/1.1", b"Host: 127.0.0.1", b"Content-Type: application/json",
                 b"Authorization: Bearer s3cret-token", *headers]
        return b"\n".join(lines) + b"\n"

    def chunked(data):
        return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)

    def cl(data, n=None):
        return b"Content-Length: %d" % (len(data) if n is None else n)

    te = b"Transfer-Encoding: chunked"
    rows = {}
    b = body("cl-te")
    rows["cl-te"] = (head(cl(chunked(b)), te), chunked(b))
    b = body("te-cl")
    rows["te-cl"] = (head(te, cl(chunked(b))), chunked(b))
    b = body("two-cls")
    rows["two-cls"] = (head(cl(b), cl(b, len(b) + 5)), b + b"     ")
    b = body("equal-cls")
    rows["equal-cls"] = (head(cl(b), cl(b)), b)
    b = body("cl-list")
    rows["cl-list"] = (head(b"Content-Length: %d, %d" % (len(b), len(b))), b)
    b = body("gzip-chunked")
    rows["gzip-chunked"] = (head(b"Transfer-Encoding: gzip, chunked"), chunked(b))
    b = body("two-tes")
    rows["two-tes"] = (head(te, te), chunked(b))
    b = body("folded-te")
    rows["folded-te"] = (head(b"Transfer-Encoding: identity", b" chunked"), chunked(b))
    b = body("folded-cl")
    rows["folded-cl"] = (head(b"Content-Length: 1", b" 0"), b)
    refused = set(rows)
    # A folded line of another header is unfolded by the server, as the
    # HTTP message syntax allows, and the request served.
    b = body("folded")
    rows["folded"] = (head(cl(b), b"X-Note: one", b" two"), b)
    b = body("plain-cl")
    rows["plain-cl"] = (head(cl(b)), b)
    b = body("plain-te")
    rows["plain-te"] = (head(te), chunked(b))
    again = b"GET /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret-token\r\n\r\n"

    with LlmStandIn(lambda body: "ok") as llm, Serve(project(tmp_path, llm, extra), env=clean_env()) as serve:
        serve.ready()
        port = listening_port(serve.proc.pid)
        seen = {name: exchange(port, h, data, then=again if name.startswith("plain") else None)
                for name, (h, data) in rows.items()}
        for stream in ("plain-cl", "plain-te", "folded"):
            wait_until(lambda: any(e.stream_id == stream for e in of_kind(tmp_path, "PipelineRequested")),
                       f"the request of {stream}")
        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    assert {n: v for n, v in seen.items() if n in refused} == {name: (400, True) for name in refused}
    assert [seen[name][0] // 100 for name in ("plain-cl", "plain-te", "folded")] == [2, 2, 2]
    assert not seen["plain-cl"][1] and not seen["plain-te"][1], "a served request's connection stays open"
    served = sorted(e.stream_id for e in of_kind(tmp_path, "PipelineRequested"))
    assert served == ["folded", "plain-cl", "plain-te"]


def test_failed_deliveries_of_its_outputs_are_said_on_standard_error(tmp_path):
    # The output's directory does not exist: every delivery fails.
    extra = ('outputs:\n  - {type: file_append, name: "ans\\e[2Jwers", path: gone/answers.txt, on: [ResponseReady],'
             ' template: "{{ event.content }}"}\n')
    with LlmStandIn(lambda body: "it is noon") as llm, Serve(project(tmp_path, llm, extra)) as serve:
        serve.ready()
        assert serve.line("started output") == "  started output 'ans\\x1b[2Jwers' (file_append)"
        # A failure another process records is that process's to say.
        EventStore(str(tmp_path / ".velk" / "events.db")).append(Event("elsewhere", {
            "type": "OutboundFailed", "data": {"sink": "ans\x1b[2Jwers", "sink_type": "file_append",
                                               "reason": "not ours", "triggered_by": "response_ready"}}, "other"))
        append_request(tmp_path, "chat\n7")
        said = serve.proc.stderr.readline()
        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    assert said.startswith("output 'ans\\x1b[2Jwers' (file_append) failed to deliver response_ready of stream "
                           f"'chat\\n7': open {tmp_path}/gone/answers.txt: ")
    assert err == ""
    failed = of_kind(tmp_path, "OutboundFailed", "chat\n7")
    assert len(failed) == 1 and said.rstrip("\n").endswith(failed[0].kind["data"]["reason"])


PIPED = ('outputs:\n  - {type: file_append, name: piped, path: pipe, on: [ResponseReady],'
         ' template: "{{ event.content }}"}\n')
BIG = "x" * 200_000  # more than a pipe holds
PARTLY = r"write: {} after (\d+) of 200001 bytes: the record is partly delivered"


def piped_records(root, stream):
    return wait_until(lambda: [e for e in events(root) if e.stream_id == stream and
                               e.kind["type"] in ("OutboundDispatched", "OutboundFailed")], f"record of {stream}")


def read_pipe(fd):
    out = b""
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            return out
        if not chunk:
            return out
        out += chunk


def test_a_file_append_target_that_blocks_fails_each_delivery_said_and_recorded(tmp_path):
    """A named pipe as the target: without a reader, with one that reads, with one that stops reading
    in the middle of a long line and then leaves. Each delivery is recorded, the failures are said, and
    the record that was left half written is not continued by the next one."""
    os.mkfifo(tmp_path / "pipe")
    pipe = tmp_path / "pipe"

    with LlmStandIn(lambda body: BIG if "long" in last_user_text(body) else "short") as llm, \
            Serve(project(tmp_path, llm, PIPED)) as serve:
        serve.ready()
        append_request(tmp_path, "no-reader")
        first = piped_records(tmp_path, "no-reader")
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        try:
            append_request(tmp_path, "reading")
            second = piped_records(tmp_path, "reading")
            assert os.read(reader, 100) == b"short\n"
            append_request(tmp_path, "not-reading", inputs={"message": "long"})
            wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted")) >= 3, "the long answer")
            time.sleep(2.5)  # part of the line is out: the rest is waited for
            assert [e for e in events(tmp_path) if e.stream_id == "not-reading"
                    and e.kind["type"].startswith("Outbound")] == []
        finally:
            os.close(reader)
        third = piped_records(tmp_path, "not-reading")
        append_request(tmp_path, "reader-left")
        fourth = piped_records(tmp_path, "reader-left")
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        try:
            append_request(tmp_path, "back")
            fifth = piped_records(tmp_path, "back")
            again = read_pipe(reader)
        finally:
            os.close(reader)
        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    kinds = [[e.kind["type"] for e in r] for r in (first, second, third, fourth, fifth)]
    assert kinds == [["OutboundFailed"], ["OutboundDispatched"], ["OutboundFailed"], ["OutboundFailed"],
                     ["OutboundDispatched"]]
    reasons = [first[0].kind["data"]["reason"], third[0].kind["data"]["reason"], fourth[0].kind["data"]["reason"]]
    assert reasons[0] == reasons[2] == f"open {pipe}: No such device or address"
    assert re.fullmatch(PARTLY.format("Broken pipe"), reasons[1]), reasons[1]
    # The half line went to the reader that left; the next record starts a line of its own.
    assert again == b"\nshort\n"
    for stream, reason in zip(("no-reader", "not-reading", "reader-left"), reasons):
        assert (f"output 'piped' (file_append) failed to deliver response_ready of stream '{stream}': {reason}\n"
                in err), err


def test_a_reader_that_pauses_gets_every_record_whole_and_a_stop_cuts_only_the_last(tmp_path):
    """A reader that stops reading for longer than a write is waited for while a record longer than the
    pipe is going out, then reads on: every line it gets is one whole record. A stop while the reader
    pauses again ends the record under way at the grace, recorded as partly delivered."""
    os.mkfifo(tmp_path / "pipe")
    reader = os.open(tmp_path / "pipe", os.O_RDONLY | os.O_NONBLOCK)
    try:
        with LlmStandIn(lambda body: BIG if "long" in last_user_text(body) else "short") as llm, \
                Serve(project(tmp_path, llm, PIPED)) as serve:
            serve.ready()
            append_request(tmp_path, "long-1", inputs={"message": "long"})
            wait_until(lambda: of_kind(tmp_path, "PipelineCompleted"), "the long answer")
            append_request(tmp_path, "short-1")
            wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted")) >= 2, "the short answer")
            time.sleep(3)  # the reader pauses
            got = b""
            deadline = time.monotonic() + WAIT
            while got.count(b"\n") < 2 and time.monotonic() < deadline:
                got += read_pipe(reader)
                time.sleep(0.05)
            paused = [piped_records(tmp_path, s) for s in ("long-1", "short-1")]
            append_request(tmp_path, "long-2", inputs={"message": "long"})
            wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted")) >= 3, "the second long one")
            time.sleep(0.5)
            serve.interrupt()
            status, out, err = serve.finish()
            cut = piped_records(tmp_path, "long-2")
            rest = read_pipe(reader)
    finally:
        os.close(reader)
    assert status == 0, err
    assert sorted(got.split(b"\n")) == sorted([BIG.encode(), b"short", b""])
    assert [[e.kind["type"] for e in r] for r in paused] == [["OutboundDispatched"]] * 2
    assert [e.kind["type"] for e in cut] == ["OutboundFailed"]
    written = re.fullmatch(PARTLY.format("cut at shut-down"), cut[0].kind["data"]["reason"])
    assert written, cut[0].kind["data"]["reason"]
    # What the stop left is a beginning of the record, on a line of its own, and nothing else.
    assert 0 < len(rest) == int(written.group(1)) and BIG.encode().startswith(rest)


def test_a_request_without_the_input_its_pipeline_names_is_refused(tmp_path):
    with LlmStandIn(lambda body: "never") as llm, Serve(project(tmp_path, llm)) as serve:
        serve.ready()
        append_request(tmp_path, "bare", inputs={})
        done = completion(tmp_path, "bare")
        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    assert (done.source, done.kind["data"]["success"], done.kind["data"]["error"]) == (
        "velk-serve", False, "missing required input 'message' for pipeline 'main'")
    assert llm.requests == []


def test_requests_a_connector_publishes_as_it_starts_are_served(tmp_path):
    lines = [f"line {i}" for i in range(40)]
    (tmp_path / "in.txt").write_text("\n".join(lines) + "\n")
    extra = "connectors:\n  - {type: file_read, name: inbox, path: in.txt, mode: lines, pipeline: main}\n"
    with LlmStandIn(lambda body: "read it") as llm, Serve(project(tmp_path, llm, extra)) as serve:
        serve.ready()
        wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted", "inbox")) >= len(lines), "every line served")
        serve.interrupt()
        status, _, err = serve.finish()
    assert status == 0, err
    done = of_kind(tmp_path, "PipelineCompleted", "inbox")
    assert len(done) == len(lines) and all(e.kind["data"]["success"] for e in done)
    asked = json.dumps(llm.requests)
    assert all(f"answer {line}" in asked for line in lines)


def test_no_more_than_max_running_requests_run_at_once(tmp_path):
    model = Held(until=99)
    streams = [f"burst-{i}" for i in range(7)]
    with LlmStandIn(model) as llm, Serve(project(tmp_path, llm), "--max-running", "2") as serve:
        serve.ready()
        for stream in streams:
            append_request(tmp_path, stream)
        model.wait_waiting(2)
        time.sleep(0.5)  # room for a third, had the bound let one in
        assert model.waiting == 2
        model.release()
        for stream in streams:
            assert completion(tmp_path, stream).kind["data"]["success"]
        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    assert model.most == 2 and len(llm.requests) == len(streams)
    assert [RECEIVED.match(line).group(2) for line in out.splitlines() if RECEIVED.match(line)] == streams


def test_requests_queued_behind_a_busy_stream_hold_no_running_slot(tmp_path):
    """Two requests on one chat under --max-running 2: the second waits behind the first and takes no
    slot, so a request of another chat runs while the first is held."""
    held = threading.Event()

    def model(body):
        if "hold" in last_user_text(body):
            assert held.wait(WAIT)
        return "done"

    with LlmStandIn(model) as llm, Serve(project(tmp_path, llm), "--max-running", "2") as serve:
        serve.ready()
        append_request(tmp_path, "busy", inputs={"message": "hold 1"})
        append_request(tmp_path, "busy", inputs={"message": "hold 2"})
        append_request(tmp_path, "other", inputs={"message": "quick"})
        try:
            other = completion(tmp_path, "other")
            assert of_kind(tmp_path, "PipelineCompleted", "busy") == []
        finally:
            held.set()
        wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted", "busy")) == 2, "both busy requests")
        serve.interrupt()
        status, out, err = serve.finish()
    assert status == 0, err
    assert other.kind["data"]["success"]


def served_runs(root):
    out = subprocess.run([velk_command(), "runs", "--raw", "-d", str(root)], capture_output=True, text=True,
                         env=clean_env(), timeout=WAIT)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_runs_shows_each_run_of_a_served_chat_with_its_own_end(tmp_path):
    """A chat whose second request fails at the model: `velk runs` shows both
    runs, the failed one as failed and timed from its own request."""
    def model(body):
        return HttpFailure(400) if "second" in last_user_text(body) else "fine"

    with LlmStandIn(model) as llm, Serve(project(tmp_path, llm)) as serve:
        serve.ready()
        append_request(tmp_path, "chat", inputs={"message": "first"})
        completion(tmp_path, "chat")
        append_request(tmp_path, "chat", inputs={"message": "second"})
        wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted", "chat")) == 2, "the second completion")
        serve.interrupt()
        assert serve.finish()[0] == 0
    requested = of_kind(tmp_path, "PipelineRequested", "chat")
    done = of_kind(tmp_path, "PipelineCompleted", "chat")
    runs = served_runs(tmp_path)
    assert [(r["stream_id"], r["prompt"], r["status"]) for r in runs] == [
        ("chat", "message=second", "FAIL"), ("chat", "message=first", "ok")]
    assert "LLM call failed" in runs[0]["error"] and runs[1]["error"] is None
    # Each run starts at its own request and lasts until its own end: its
    # whole milliseconds between the two stored timestamps, read to the
    # nanosecond they are written with.
    def ns(stamp):
        whole, _, rest = stamp.partition(".")
        digits = re.match(r"\d*", rest).group(0)
        seconds = datetime.datetime.fromisoformat(whole + rest[len(digits):]).timestamp()
        return int(seconds) * 10**9 + int((digits + "0" * 9)[:9])

    for run, req, end in zip(reversed(runs), requested, done):
        assert ns(run["started_at"]) == ns(req.timestamp)
        assert run["duration_ms"] == (ns(end.timestamp) - ns(req.timestamp)) // 10**6
    table = subprocess.run([velk_command(), "runs", "-d", str(tmp_path)], capture_output=True, text=True,
                           env=clean_env(), timeout=WAIT).stdout
    assert "2 total, showing 2" in table
    assert table.index("\u2717 FAIL") < table.index("\u2713 ok")


def test_a_stop_says_how_many_taken_requests_it_never_started(tmp_path):
    """Three requests on one chat, the first held at the model when the stop
    comes: the two queued behind it end interrupted without running, and the
    stop says so once; none of the three is shown as succeeded."""
    model = Held(until=99)
    with LlmStandIn(model) as llm, Serve(project(tmp_path, llm)) as serve:
        serve.ready()
        for n in range(3):
            append_request(tmp_path, "chat", inputs={"message": f"m{n}"})
        for _ in range(3):
            serve.line("received")
        model.wait_waiting(1)
        serve.interrupt()
        status, out, err = serve.finish()
        model.release()
    assert status == 0, err
    said = "velk serve: the stop ended 2 requests it had taken and never started; each is recorded as interrupted\n"
    assert err.count(said) == 1, err
    done = of_kind(tmp_path, "PipelineCompleted", "chat")
    assert [(e.kind["data"]["success"], e.kind["data"]["error"]) for e in done] == [(False, "interrupted")] * 3
    assert sorted((r["prompt"], r["status"], r["error"]) for r in served_runs(tmp_path)) == [
        (f"message=m{n}", "FAIL", "interrupted") for n in range(3)]


def test_max_running_zero_is_refused(tmp_path):
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"main": PIPELINE})
    r = subprocess.run([velk_command(), "serve", "main", "--dir", str(tmp_path), "--max-running", "0"],
                       capture_output=True, text=True, env=clean_env(), timeout=WAIT, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stderr) == (1, "error: --max-running must be at least 1\n")


class Flood:
    """Clients that never authenticate, from `addresses`, in a thread of
    their own. Each address keeps as many connections open as the server
    lets it, none sending a byte (reopened as soon as the server closes
    one), and `uploads` uploads that declare a body of 2 MiB, send 1.9 MB at
    once and then 64 KiB every 1.8 s (just above the server's minimum rate),
    each reopened once answered or closed."""

    BODY = 2 * 1024 * 1024

    def __init__(self, port, addresses, silent, uploads):
        self.port, self.addresses, self.silent, self.uploads = port, addresses, silent, uploads
        self.sel = selectors.DefaultSelector()
        self.conns = {}  # socket -> state
        self.open_silent = {a: 0 for a in addresses}
        self.opened = 0
        self.bulk_sent = 0  # uploads that got their first 1.9 MB out
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(timeout=WAIT)
        for s in list(self.conns):
            s.close()
        self.sel.close()

    def _open(self, address, state):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")  # closes with a reset
        s.bind((address, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        state["address"] = address
        self.conns[s] = state
        self.sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if "out" in state else 0))
        self.opened += 1

    def _upload(self, address):
        head = (f"POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Sig: 00\r\n"
                f"Content-Length: {self.BODY}\r\n\r\n").encode()
        self._open(address, {"out": head + b" " * 1_900_000, "left": self.BODY - 1_900_000, "next": 0.0})

    def _close(self, s):
        state = self.conns.pop(s)
        self.sel.unregister(s)
        s.close()
        if "out" in state:
            self._upload(state["address"])
        else:
            self.open_silent[state["address"]] -= 1

    def _run(self):
        for address in self.addresses:
            for _ in range(self.uploads):
                self._upload(address)
        while not self.done.is_set():
            for address in self.addresses:  # a few hundred at a time, so that the loop turns
                for _ in range(min(256, self.silent - self.open_silent[address])):
                    self._open(address, {})
                    self.open_silent[address] += 1
            now = time.monotonic()
            for s, state in list(self.conns.items()):
                if "out" in state and not state["out"] and state["left"] and now >= state["next"]:
                    chunk = min(65536, state["left"])
                    state["out"], state["left"], state["next"] = b" " * chunk, state["left"] - chunk, now + 1.8
                    self.sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            for key, events in self.sel.select(timeout=0.05):
                s, state = key.fileobj, self.conns[key.fileobj]
                try:
                    if events & selectors.EVENT_READ:
                        data = s.recv(65536)
                        if not data:
                            raise ConnectionResetError
                    if events & selectors.EVENT_WRITE and state.get("out"):
                        state["out"] = state["out"][s.send(state["out"]):]
                        if not state["out"]:
                            self.sel.modify(s, selectors.EVENT_READ)
                            if not state["next"]:
                                self.bulk_sent += 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError as e:
                    assert isinstance(e, ConnectionError) or e.errno in (errno.ECONNREFUSED, errno.EPIPE), e
                    self._close(s)


def test_a_signed_sender_at_a_new_address_is_served_while_other_addresses_flood(tmp_path):
    # Four addresses first hold all the connections the server lets them
    # take, then four others all the upload bodies; meanwhile a fifth, never
    # seen before, sends ten signed messages one after another (small ones,
    # then ones of 1.5 MB) and each is answered 200, while the flood goes
    # on, and stored. How soon is not asserted: a sender the flood starved
    # would still be waiting when the guard runs out.
    secret = "flood-secret"
    extra = ("connectors:\n"
             "  - {type: http_inbound, name: hook, port: 0, path: /hook,"
             f" auth: {{type: hmac, header: X-Sig, secret: {secret}}}, extract: {{stream_id: $.chat, content: $.text}}}}\n")
    per_address = 2048  # the server's limit of connections per address
    silent_from = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
    uploads_from = ["127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = len(silent_from) * per_address * 2 + 512  # this process's and, inherited, the server's
    assert hard >= need, f"the open-file limit {hard} is below the {need} this test needs"
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))

    def signed(i, pad=0):
        body = json.dumps({"chat": "fresh", "text": f"message {i}", "pad": "p" * pad}).encode()
        sig = hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
        with socket.socket() as s:
            s.bind(("127.0.0.20", 0))
            s.settimeout(WAIT)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(f"POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Sig: {sig}\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
                answer = s.recv(64)[:12].decode()
            except OSError as e:
                answer = repr(e)
        return answer

    try:
        with LlmStandIn(lambda body: "never") as llm, Serve(project(tmp_path, llm, extra)) as serve:
            serve.ready()
            port = listening_port(serve.proc.pid)
            with Flood(port, silent_from, silent=per_address, uploads=0) as flood:
                # Every slot the flood could take is taken: connections were
                # turned away or timed out, and reopened.
                wait_until(lambda: flood.opened > len(silent_from) * per_address + 2000, "the connections")
                assert [signed(i) for i in range(5)] == ["HTTP/1.1 200"] * 5
            with Flood(port, uploads_from, silent=0, uploads=3) as flood:
                # Each upload was sent its bulk, reopened, and sent it again.
                wait_until(lambda: flood.bulk_sent >= 2 * 3 * len(uploads_from), "the uploads")
                assert [signed(i, 1_500_000) for i in range(5, 10)] == ["HTTP/1.1 200"] * 5
            serve.interrupt()
            status, _, err = serve.finish()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert status == 0, err
    assert sorted(e.kind["data"]["content"]["User"] for e in of_kind(tmp_path, "UserMessageReceived", "fresh")) \
        == [f"message {i}" for i in range(10)]


@pytest.mark.parametrize("command", ["run", "serve"])
def test_an_sqlite_uri_as_the_store_is_refused_naming_what_is_read(tmp_path, command):
    """`store: sqlite:file:/abs/path` names no path: it is refused, and nothing is made (no folder "file:"
    under the project, no database at the path inside the URI)."""
    target = tmp_path / "elsewhere" / "ev.db"
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"main": PIPELINE})
    with open(tmp_path / "project.yml", "a") as f:
        f.write(f"store: sqlite:file:{target}\n")
    args = ["run", "main", "-i", "message=hi"] if command == "run" else ["serve", "main"]
    done = subprocess.run([velk_command(), *args, "--dir", str(tmp_path)], capture_output=True, text=True,
                          env=clean_env(), timeout=WAIT, stdin=subprocess.DEVNULL)
    assert done.returncode == 1, done.stderr
    assert done.stderr == (f"error: project.store: unsupported store URL `sqlite:file:{target}` in project.yml: an "
                           "SQLite URI (file:…) is not read here; write sqlite:<path>, the path absolute or relative "
                           "to the project root\n")
    assert not (tmp_path / "file:").exists() and not target.parent.exists()
