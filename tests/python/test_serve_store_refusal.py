"""`velk serve` over a store that refuses rows (the store's test hook): what a
webhook sender is told, what becomes of the requests, and what serve says.

The webhook answers 2xx only once every row of a request is stored, else 503;
every request answered 2xx is stored and ends exactly once; a run never ends
successful over a row it lost; serve says once when the store starts refusing
and once when it takes rows again. Waits are bounded guards against a hang.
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
import textwrap
import threading
import time
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_support import KilledAtExit, listening_port, velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, calls_then, last_user_text, tool_call, write_project  # noqa: E402

from _velk_core import EventStore  # noqa: E402

GUARD = 60  # seconds; only a guard against a hang
PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'
AGENT = "name: assistant\ntools: [mark]\n"
HOOK = textwrap.dedent("""\
    connectors:
      - type: http_inbound
        name: hook
        host: 127.0.0.1
        port: 0
        path: /hook
        extract: {stream_id: $.chat, content: $.text}
        pipeline: main
    """)
REFUSING = re.compile(r"^velk serve: the event store refuses rows: connection error: .+$", re.M)
RECOVERED = re.compile(r"^velk serve: the event store takes rows again after \d+ refused append\(s\)$", re.M)


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("VELK_TEST_")}
    env.update(extra)
    return env


class Served(KilledAtExit):
    """`velk serve main` with the webhook, in its own process group."""

    def __init__(self, root, env):
        self.root = root
        self.proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root), "--poll-interval-ms", "20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     env=env, start_new_session=True)
        self.out = []
        self.reader = threading.Thread(target=lambda: self.out.extend(self.proc.stdout), daemon=True)
        self.reader.start()
        deadline = time.monotonic() + GUARD
        self.port = None
        while self.port is None or not any(b"to stop" in line for line in self.out):
            assert self.proc.poll() is None, f"serve ended at start: {self.proc.stderr.read()!r}"
            assert time.monotonic() < deadline, "serve never listened"
            self.port = self.port or listening_port(self.proc.pid)
            time.sleep(0.02)

    def post(self, chat, text):
        body = json.dumps({"chat": chat, "text": text}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/hook", method="POST", data=body,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=GUARD) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=2 * GUARD)
        self.reader.join(timeout=GUARD)
        return status, self.proc.stderr.read().decode(errors="replace")


def stored(root):
    return EventStore(str(root / ".velk" / "events.db")).read_all(0, 10_000_000)


def check_requests(events, answers):
    """Every request answered 2xx is stored and ends exactly once; the others got 503 and left no request
    row; no run ends successful over a row it lost; nothing of a run follows its end."""
    kinds = [e.kind["type"] for e in events]
    requests = {}
    for e in events:
        if e.kind["type"] == "PipelineRequested" and e.source == "hook":
            assert e.stream_id not in requests, f"two request rows on {e.stream_id}"
            requests[e.stream_id] = e
    for chat, (status, body) in answers.items():
        if 200 <= status < 300:
            assert chat in requests, f"{chat} answered {status} but its request is not stored"
        else:
            assert status == 503 and json.loads(body)["error"] == "publish_failed", (chat, status, body)
            assert chat not in requests, f"{chat} answered 503 but its request is stored"
    ends = collections.defaultdict(list)
    for i, e in enumerate(events):
        if e.kind["type"] == "PipelineCompleted":
            ends[e.correlation_id].append(i)
    for chat, request in requests.items():
        corr = request.correlation_id
        assert len(ends[corr]) == 1, f"request of {chat} has {len(ends[corr])} ends"
        end = ends[corr][0]
        later = [kinds[i] for i in range(end + 1, len(events)) if events[i].correlation_id == corr]
        assert later == [], f"{chat}: {later} after its end"
        # Whatever the run opened is closed before the request's end, also in a run that failed on a
        # refused row: the rows of its end the store refused are stored on a later try.
        run = collections.Counter(kinds[i] for i in range(end) if events[i].correlation_id == corr)
        assert run["LlmCallStarted"] == run["LlmCallCompleted"], (chat, run)
        assert run["ToolCallRequested"] == run["ToolCallCompleted"], (chat, run)
        assert run["WorkflowCompleted"] <= 1, (chat, run)
        if not events[end].kind["data"]["success"]:
            continue
        # A success holds every row of its run: opened, each call answered, each tool call completed.
        assert run["WorkflowStarted"] == 1 and run["WorkflowCompleted"] == 1, (chat, run)
        assert run["LlmCallStarted"] == run["LlmCallCompleted"] >= 1, (chat, run)
        done = [events[i] for i in range(end) if events[i].correlation_id == corr and kinds[i] == "WorkflowCompleted"]
        assert done[0].kind["data"]["success"], chat
    return requests, ends


def test_webhook_traffic_while_the_store_refuses_for_a_while(tmp_path):
    refuse = tmp_path / "refuse-now"
    in_flight = threading.Event()

    def model(body):
        in_flight.set()
        time.sleep(0.3)  # runs are under way while the store starts refusing
        return "answered"

    answers = {}

    def post_all(served, chats):
        threads = [threading.Thread(target=lambda c=c: answers.__setitem__(c, served.post(c, f"hi {c}")))
                   for c in chats]
        for t in threads:
            t.start()
        for t in threads:
            t.join(GUARD)

    with LlmStandIn(model) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=HOOK)
        with Served(tmp_path, env_with(VELK_TEST_REFUSE_APPENDS_WHILE=str(refuse))) as served:
            post_all(served, [f"before-{i}" for i in range(6)])
            assert in_flight.wait(GUARD)
            refuse.touch()
            post_all(served, [f"during-{i}" for i in range(6)])
            time.sleep(0.8)
            refuse.unlink()
            post_all(served, [f"after-{i}" for i in range(6)])
            events = []
            deadline = time.monotonic() + GUARD
            while time.monotonic() < deadline:
                events = stored(tmp_path)
                ended = {e.stream_id for e in events if e.kind["type"] == "PipelineCompleted"}
                if all(c in ended for c, (s, _) in answers.items() if s == 200):
                    break
                time.sleep(0.05)
            status, err = served.stop()
    assert status == 0, err
    assert {c for c, (s, _) in answers.items() if s != 200} == {f"during-{i}" for i in range(6)}, answers
    check_requests(stored(tmp_path), answers)
    assert len(REFUSING.findall(err)) == 1 and len(RECOVERED.findall(err)) == 1, err
    assert REFUSING.search(err).start() < RECOVERED.search(err).start(), err


# The sweep: one webhook request whose run has an agent step with a tool call,
# with the k-th append of serve refused for every k in turn, once and for a
# few appends from k on. The sender sends a request answered 503 again. The
# tool appends a line to a file, so that an effect can be held to its record.
MARK_TOOL = """
def mark(text: str):
    \"\"\"Appends the text as one line to the marks file.\"\"\"
    with open({path!r}, "a") as f:
        f.write(text + "\\n")
    return "marked"
mark._velk_tool = True
"""


def sweep_model(body):
    if any(m["role"] == "tool" for m in body["messages"]):
        return "done"
    return {"role": "assistant", "content": None,
            "tool_calls": [tool_call("c1", "mark", {"text": last_user_text(body).split()[-1]})]}


def sweep_once(root, base_url, rule):
    root.mkdir()
    write_project(root, base_url, {"main": PIPELINE}, agents={"assistant": AGENT}, extra=HOOK)
    marks = root / "marks.txt"
    (root / "tools" / "mark.py").write_text(MARK_TOOL.format(path=str(marks)))
    env = env_with(VELK_TEST_REFUSE_APPENDS=rule) if rule else env_with()
    answers = {}
    with Served(root, env) as served:
        tries = []
        for _ in range(5):
            tries.append(served.post("sweep", "run x1"))
            if tries[-1][0] == 200:
                break
        answers["sweep"] = tries[-1]
        assert all(s == 503 for s, _ in tries[:-1]), tries
        deadline = time.monotonic() + GUARD
        while answers["sweep"][0] == 200 and time.monotonic() < deadline:
            if any(e.kind["type"] == "PipelineCompleted" for e in stored(root)):
                break
            time.sleep(0.05)
        status, err = served.stop()
    assert status == 0, err
    events = stored(root)
    check_requests(events, answers)
    # No effect without its record: each line the tool wrote has its stored request.
    lines = marks.read_text().split() if marks.exists() else []
    requested = [e for e in events if e.kind["type"] == "ToolCallRequested"]
    assert len(lines) <= len(requested), (rule, lines, len(requested))
    return events


def test_a_webhook_request_survives_a_refusal_at_every_append(tmp_path):
    with LlmStandIn(sweep_model) as llm:
        points = len(sweep_once(tmp_path / "clean", llm.base_url, None))
        assert points >= 10
        for k in range(1, points + 1):
            for rule in (f"{k}", f"{k}:4"):
                try:
                    sweep_once(tmp_path / f"refuse-{rule.replace(':', '-')}", llm.base_url, rule)
                except AssertionError as e:
                    raise AssertionError(f"VELK_TEST_REFUSE_APPENDS={rule}: {e}") from None


def test_a_request_being_written_when_the_stop_comes_is_ended(tmp_path):
    """A write lock held elsewhere keeps a webhook request's rows waiting in the
    store (within its wait) past the stop's first 5 s: the stop waits for them,
    and the request, answered 200, is ended like every other."""
    with LlmStandIn(lambda body: "answered") as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=HOOK)
        with Served(tmp_path, env_with()) as served:
            lock = sqlite3.connect(str(tmp_path / ".velk" / "events.db"), isolation_level=None, timeout=GUARD)
            lock.execute("BEGIN IMMEDIATE")
            answers = {}
            poster = threading.Thread(target=lambda: answers.__setitem__("late", served.post("late", "hi")))
            poster.start()
            time.sleep(1)  # the request's first row waits for the lock
            served.proc.send_signal(signal.SIGTERM)
            time.sleep(7)  # past the connectors' first 5 s, within the store's wait
            lock.execute("ROLLBACK")
            lock.close()
            poster.join(GUARD)
            status = served.proc.wait(timeout=2 * GUARD)
            err = served.proc.stderr.read().decode(errors="replace")
    assert status == 0, err
    assert answers["late"][0] == 200, answers
    check_requests(stored(tmp_path), answers)


NAMED = re.compile(r"^velk serve: the (?:end of the )?request of stream '([^']*)' \(corr=([0-9a-f-]{36})\) "
                   r"(?:could not be stored: .+|was still writing its end [\d.]+s after the stop's bound; "
                   r"left without an end)$", re.M)
LEFT_OPEN = re.compile(r"^error: the stop left (\d+) request\(s\) without a stored end$", re.M)


@pytest.mark.parametrize("hold", ["refusal", "lock"])
def test_a_stop_across_a_store_that_takes_nothing_ends_or_names_every_request(tmp_path, hold):
    """Runs under way when the store stops taking rows (its refusal through the test hook, or a write
    lock another process holds past the store's wait) and stays so across the whole stop: the stop
    ends within its bound, names on standard error every stored request it leaves without an end, and
    exits non-zero."""
    root = tmp_path / hold
    root.mkdir()
    refuse = root / "refuse-now"
    arrived = threading.Semaphore(0)
    release = threading.Event()

    def model(body):
        arrived.release()
        release.wait(GUARD)
        return "answered"

    chats = [f"chat-{i}" for i in range(3)]
    with LlmStandIn(model) as llm:
        write_project(root, llm.base_url, {"main": PIPELINE}, extra=HOOK)
        with Served(root, env_with(VELK_TEST_REFUSE_APPENDS_WHILE=str(refuse))) as served:
            answers = {c: served.post(c, "hi") for c in chats}
            for _ in chats:
                assert arrived.acquire(timeout=GUARD)
            lock = None
            if hold == "refusal":
                refuse.touch()
            else:
                lock = sqlite3.connect(str(root / ".velk" / "events.db"), isolation_level=None, timeout=GUARD)
                lock.execute("BEGIN IMMEDIATE")
            served.proc.send_signal(signal.SIGTERM)
            release.set()
            try:
                status = served.proc.wait(timeout=240)
            finally:
                if lock is not None:
                    lock.execute("ROLLBACK")
                    lock.close()
            served.reader.join(GUARD)
            err = served.proc.stderr.read().decode(errors="replace")
    assert all(s == 200 for s, _ in answers.values()), answers
    events = stored(root)
    requests = {e.correlation_id: e.stream_id for e in events
                if e.kind["type"] == "PipelineRequested" and e.source == "hook"}
    ended = {e.correlation_id for e in events if e.kind["type"] == "PipelineCompleted"}
    named = {corr: stream for stream, corr in NAMED.findall(err)}
    open_ = {corr: stream for corr, stream in requests.items() if corr not in ended}
    assert set(requests.values()) == set(chats), (hold, requests)
    assert open_ and {c: named.get(c) for c in open_} == open_, (hold, err)
    assert not set(named) & ended, (hold, err)
    assert status != 0 and LEFT_OPEN.search(err) and int(LEFT_OPEN.search(err).group(1)) == len(named), \
        (hold, status, err)
