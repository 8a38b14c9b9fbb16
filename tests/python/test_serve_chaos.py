"""`velk serve` stopped at random moments, checked against what the store must hold.

Each round builds a fresh project from a seeded generator: a webhook, an agent
whose stand-in model calls slow shell, Python and MCP tools, and outputs that
deliver to stand-in receivers (fast, slow, refusing, hanging). Requests are
posted from several threads; the serve process gets SIGINT, SIGTERM or both at
a random moment, also while requests are still arriving. Some rounds make the
store refuse rows for a while (through the store's test hook) or hold its write
lock from this process past the store's wait. Afterwards the store is read and
held to the invariants of a drained stop: every request answered 2xx stored and
ended once (the others answered 503), every tool call completed once before its
run ended, every model call completed, one workflow end at most per run and
none short of a successful run's rows, nothing of a run after its end, every
event an output admits recorded once, no event twice, an intact hash chain, no
child process left, exit status 0, and the store's refusal and recovery said in
turn on standard error.

Two round shapes change the stop: in "second", a second `velk serve` of the
same pipeline is started once the first serves and must leave at once with
status 1, naming the first, having run nothing; in "kill", the serve process
group gets SIGKILL in place of the stop and a fresh `velk serve` is started on
the same store, which must end every request the killed one stored (running
the ones it never started, ending as interrupted the ones it had begun) and
then stop with status 0. The "poll" shape is a kill too, in a project that also
has an `http_poll` entry with a persisted cursor over a stand-in feed of a few
hundred items (the kill may come while an answer is being published), and
whose webhook takes the correlation id from the request body, some posts
sharing one: after the restart every feed item is stored once, and each
correlation id has as many ends as requests. Rows the killed process left open (its running tool
and model calls, its outputs' pending records) are not held to the drained
stop's invariants; everything after the restart is. Its children that run in
process groups of their own (a shell session and its command) outlive the kill
until that command ends; they must then end by themselves.

VELK_CHAOS_ROUNDS sets the number of rounds (a few by default) and
VELK_CHAOS_SEED the first seed; a failing round names its seed.
VELK_CHAOS_SHAPE ("plain", "second", "kill" or "poll") makes every round that shape. Nothing here
measures time: waits are bounded guards against a hang.
"""

import collections
import json
import os
import pathlib
import random
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_support import (NAP_TOOL, OutputReceiver, chaos_round_config, hook_connector, listening_port, snake,  # noqa: E402
                         tagged_processes, velk_command, wait_until)
from llm_stand_in import LlmStandIn, last_user_text, tool_call, write_project  # noqa: E402
from test_poll_across_kill import Feed  # noqa: E402

from _velk_core import EventStore  # noqa: E402

ROUNDS = int(os.environ.get("VELK_CHAOS_ROUNDS", "6"))
SEED = int(os.environ.get("VELK_CHAOS_SEED", "20261215"))
SHAPE = os.environ.get("VELK_CHAOS_SHAPE")
ALREADY_SERVED = re.compile(r"^error: pipeline 'main' is already served on this store by process (\d+); ")
LEFT_RUNNING = re.compile(r"^velk serve: the request of stream '[^']*' \(corr=([0-9a-f-]{36})\) was left running "
                          r"by an earlier process; recorded as interrupted$", re.M)
GUARD = 120  # seconds; only a guard against a hang

REFUSING = re.compile(r"^velk serve: the event store refuses rows: ", re.M)
RECOVERED = re.compile(r"^velk serve: the event store takes rows again after \d+ refused append\(s\)$", re.M)
# How long a held write lock makes the store refuse: past its wait (three busy timeouts of 5 s).
LOCK_HELD = 16.5

RUN_KINDS = ["PipelineRequested", "ToolCallCompleted", "ResponseReady", "WorkflowNodeCompleted", "PipelineCompleted"]
RECORD_KINDS = ("OutboundDispatched", "OutboundFailed")

PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'
AGENT = "name: assistant\ntools: [execute_shell_command, nap, mcp__demo__slow, mcp__demo__echo]\n"


def cmdline(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "(ended)"


class Round:
    """One generated round: its project, peers, requests and stop."""

    def __init__(self, root, seed):
        self.root = root
        self.rng = random.Random(seed)
        self.tag = uuid.uuid4().hex
        self.release = threading.Event()
        rng = self.rng
        # Now and then a burst long enough to overflow a slow output's queue.
        self.count = rng.randint(4, 20) if rng.random() < 0.6 else rng.randint(40, 90)
        self.plans = {n: self.plan(n) for n in range(self.count)}
        self.receivers = []
        self.outputs = []
        for i in range(rng.randint(2, 4)):
            behaviour = rng.choice(["fast", "slow", "refusing", "hanging"])
            receiver = OutputReceiver(behaviour, self.release, delay=0.15, guard=GUARD)
            self.receivers.append(receiver)
            on = rng.sample(RUN_KINDS, rng.randint(1, 3))
            self.outputs.append((f"out{i}-{behaviour}", on, receiver))
        self.streams = [f"chat-{i}" for i in range(rng.randint(1, 5))]
        self.signals = rng.choice([[signal.SIGINT], [signal.SIGTERM], [signal.SIGINT, signal.SIGTERM],
                                   [signal.SIGTERM, signal.SIGINT], [signal.SIGTERM, signal.SIGTERM]])
        self.stop_after = rng.randint(0, self.count)  # answered posts before the stop
        self.stop_delay = rng.choice([0.0, 0.0, rng.uniform(0, 1.5)])
        # The store refusing rows: for a while (the test hook), or behind a write lock held past its wait.
        self.refusal = rng.choice([None, None, None, "while", "while", "lock"])
        self.refuse_after = rng.randint(0, self.count)  # answered posts before the refusal begins
        self.refuse_for = rng.uniform(0.3, 1.5)
        self.refuse_file = root / "refuse-appends"
        self.shape = SHAPE or rng.choice(["plain", "plain", "second", "kill", "poll"])
        # The poll shape: the feed's size, the stored items the kill waits for, the posts sharing an id.
        self.feed_items = rng.randint(100, 600)
        self.kill_at_items = rng.randint(0, self.feed_items)
        self.reused = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        self.sharing = {n for n in range(self.count) if rng.random() < 0.3}
        self.feed = None
        if self.shape in ("kill", "poll"):
            self.refusal = None  # the restart is held to a whole stop: its store takes rows
        self.killed_at = None  # the store's row count when the kill came
        self.orphans = set()  # the killed process's children still running after the kill
        self.second = None  # the second serve's status and standard error

    def plan(self, n):
        rng = self.rng
        calls = []
        for i in range(rng.choice([0, 1, 1, 2])):
            call_id = f"r{n}c{i}"
            long = rng.random() < 0.15
            calls.append(rng.choice([
                lambda: tool_call(call_id, "execute_shell_command",
                                  {"command": f"sleep {30 if long else rng.choice([0, 0.2, 0.5])}; echo done"}),
                lambda: tool_call(call_id, "nap", {"seconds": 30 if long else rng.choice([0, 0.3])}),
                lambda: tool_call(call_id, "mcp__demo__slow", {"seconds": 30 if long else rng.choice([0, 1])}),
                lambda: tool_call(call_id, "mcp__demo__echo", {"text": f"x{n}"}),
            ])())
        return calls, rng.choice([0, 0, 0.05, 0.2])

    def model(self, body):
        text = last_user_text(body)
        n = int(text.split("req-")[1].split()[0]) if "req-" in text else -1
        calls, latency = self.plans.get(n, ([], 0))
        time.sleep(latency)
        if not calls or any(m["role"] == "tool" for m in body["messages"]):
            return f"answer {n}"
        return {"role": "assistant", "content": None, "tool_calls": calls}

    def write(self, base_url):
        config, outputs = chaos_round_config(self.outputs, self.tag)
        connectors = hook_connector()
        if self.shape == "poll":
            connectors = connectors.replace("content: $.text}", "content: $.text, correlation_id: $.corr}") + (
                "  - type: http_poll\n    name: feed\n    url: " + self.feed.url + "\n    interval_secs: 1\n"
                "    extract: {items: '$.items[*]', stream_id: $.chat, content: $.text}\n"
                "    cursor: {param: since, from_item: $.id}\n    pipeline: main\n")
        extra = config + connectors + "outputs:\n" + outputs
        write_project(self.root, base_url, {"main": PIPELINE}, agents={"assistant": AGENT}, extra=extra)
        (self.root / "tools" / "nap.py").write_text(NAP_TOOL)
        (self.root / ".env").write_text("HOOK_TOKEN=chaos-token\n")

    def post(self, port, n):
        fields = {"chat": self.rng_stream(n), "text": f"req-{n} please"}
        if self.shape == "poll" and n in self.sharing:
            fields["corr"] = self.reused
        body = json.dumps(fields).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", method="POST", data=body,
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": "Bearer chaos-token"})
        try:
            with urllib.request.urlopen(request, timeout=GUARD) as response:
                return response.status
        except urllib.error.HTTPError as e:
            return e.code
        except OSError:
            return None  # refused or cut while the server stops

    def rng_stream(self, n):
        return self.streams[n % len(self.streams)]

    def refuse(self, started):
        """Makes the store refuse rows once `started` is set, for the round's while."""
        started.wait(GUARD)
        if self.refusal == "while":
            self.refuse_file.touch()
            time.sleep(self.refuse_for)
            self.refuse_file.unlink()
            return
        lock = sqlite3.connect(str(self.root / ".velk" / "events.db"), isolation_level=None, timeout=GUARD)
        try:
            lock.execute("BEGIN IMMEDIATE")
            time.sleep(LOCK_HELD)
            lock.execute("ROLLBACK")
        finally:
            lock.close()

    def run(self):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("VELK_TEST_")}
        env["VELK_TEST_TAG"] = self.tag
        if self.refusal == "while":
            env["VELK_TEST_REFUSE_APPENDS_WHILE"] = str(self.refuse_file)
        if self.shape == "poll":
            self.feed = Feed(self.feed_items)
        with LlmStandIn(self.model) as llm:
            self.write(llm.base_url)
            proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(self.root)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    env=env, start_new_session=True)
            out = []
            reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
            reader.start()
            try:
                deadline = time.monotonic() + GUARD
                port = None
                while port is None:
                    assert proc.poll() is None, f"serve ended at start: {proc.stderr.read()!r}"
                    assert time.monotonic() < deadline, "serve never listened"
                    port = listening_port(proc.pid)
                    time.sleep(0.02)
                # Wait until every part has started: the banner's last line.
                while not any(b"to stop" in line for line in out):
                    assert time.monotonic() < deadline, f"no banner: {out!r}"
                    time.sleep(0.02)
                if self.shape == "second":
                    second = subprocess.run([velk_command(), "serve", "main", "--dir", str(self.root)],
                                            capture_output=True, text=True, env=env, timeout=GUARD,
                                            stdin=subprocess.DEVNULL)
                    self.second = (second.returncode, second.stderr, proc.pid)
                answers = {}
                answered = threading.Semaphore(0)
                todo = list(range(self.count))
                lock = threading.Lock()
                refusal_starts = threading.Event()
                refuser = None
                if self.refusal:
                    refuser = threading.Thread(target=self.refuse, args=(refusal_starts,), daemon=True)
                    refuser.start()
                    if self.refuse_after == 0:
                        refusal_starts.set()

                def poster():
                    while True:
                        with lock:
                            if not todo:
                                return
                            n = todo.pop(0)
                        answers[n] = self.post(port, n)
                        answered.release()
                        with lock:
                            if len(answers) >= self.refuse_after:
                                refusal_starts.set()

                posters = [threading.Thread(target=poster, daemon=True) for _ in range(3)]
                for t in posters:
                    t.start()
                for _ in range(self.stop_after):
                    assert answered.acquire(timeout=GUARD), "a post never answered"
                time.sleep(self.stop_delay)
                if self.shape == "poll":
                    wait_until(lambda: self.stored_items() >= self.kill_at_items, "feed items stored", GUARD)
                if self.shape in ("kill", "poll"):
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=GUARD)
                    for t in posters:
                        t.join(timeout=GUARD)
                    reader.join(timeout=GUARD)
                    proc.stderr.read()
                    # The killed process's children in their own process groups (a shell session
                    # and the command it runs) end by themselves once their command ends and
                    # their input is found closed; they are waited for at the check.
                    self.orphans = set(tagged_processes(self.tag))
                    self.killed_at = len(EventStore(str(self.root / ".velk" / "events.db")).read_all(0, 10_000_000))
                    proc = self.restart(env, out)
                    reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
                    reader.start()
                    proc.send_signal(signal.SIGINT)
                else:
                    for i, sig in enumerate(self.signals):
                        if proc.poll() is None:
                            proc.send_signal(sig)
                        if i + 1 < len(self.signals):
                            time.sleep(self.rng.uniform(0, 0.3))
                status = proc.wait(timeout=GUARD)
                for t in posters:
                    t.join(timeout=GUARD)
                refusal_starts.set()
                if refuser:
                    refuser.join(timeout=GUARD)
                reader.join(timeout=GUARD)
                err = proc.stderr.read().decode(errors="replace")
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                self.refuse_file.unlink(missing_ok=True)
                self.release.set()
                if self.feed:
                    self.feed.close()
                for r in self.receivers:
                    r.close()
        return status, b"".join(out).decode(errors="replace"), err, answers

    def restart(self, env, out):
        """A fresh serve on the killed one's store, once it has ended every request stored."""
        out.clear()
        proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(self.root)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=env, start_new_session=True)
        # Its banner's last line first: a SIGINT before it would find no handler.
        for line in proc.stdout:
            out.append(line)
            if b"to stop" in line:
                break
        try:
            return self.drain(proc)
        except BaseException:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise

    def drain(self, proc):
        """`proc` once it has ended every request stored."""
        store = EventStore(str(self.root / ".velk" / "events.db"))
        deadline = time.monotonic() + GUARD
        unended, fed = None, 0
        while True:
            assert proc.poll() is None, f"the restart ended: {proc.stderr.read()!r}"
            assert time.monotonic() < deadline, (
                f"the restart never ended every stored request: without their ends {unended} "
                f"(shared id {self.reused}); feed requests stored {fed} of {self.feed_items}")
            events = store.read_all(0, 10_000_000)
            asked = collections.Counter(e.correlation_id for e in events if e.kind["type"] == "PipelineRequested"
                                        and e.source in ("hook", "feed"))
            ended = collections.Counter(e.correlation_id for e in events if e.kind["type"] == "PipelineCompleted")
            fed = sum(1 for e in events if e.kind["type"] == "PipelineRequested" and e.source == "feed")
            unended = dict(asked - ended)
            if not unended and (self.shape != "poll" or fed >= self.feed_items):
                return proc
            time.sleep(0.05)

    def stored_items(self):
        path = self.root / ".velk" / "events.db"
        if not path.exists():
            return 0
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=GUARD)
        try:
            return db.execute("SELECT COUNT(*) FROM events WHERE kind_tag = 'user_message_received' "
                              "AND source = 'feed'").fetchone()[0]
        except sqlite3.OperationalError:
            return 0  # no table yet
        finally:
            db.close()

    def check(self, status, out, err, answers):
        if self.second is not None:
            code, second_err, first_pid = self.second
            found = ALREADY_SERVED.match(second_err)
            assert code == 1 and found and int(found.group(1)) == first_pid, f"the second serve: {self.second!r}"
        # A later signal that lands after the stop is done, as the process
        # leaves, may end it by that signal; the store below shows the stop
        # itself was whole.
        allowed = {0} | {-s for s in self.signals[1:]}
        assert status in allowed, f"exit status {status}; stderr {err!r}"
        store = EventStore(str(self.root / ".velk" / "events.db"))
        events = store.read_all(0, 10_000_000)
        assert len({e.id for e in events}) == len(events), "an event id stored twice"
        kinds = [e.kind["type"] for e in events]
        position = {e.id: i for i, e in enumerate(events)}

        # Every accepted request is stored, and each stored one ended exactly once.
        requests = [e for e in events if kinds[position[e.id]] == "PipelineRequested" and e.source == "hook"]
        stored = {e.kind["data"]["inputs"]["message"].split()[0] for e in requests}
        if self.shape == "poll":
            # Every feed item is stored once, as its message and its request.
            for kind in ("UserMessageReceived", "PipelineRequested"):
                fed = collections.Counter(
                    e.kind["data"]["content"]["User"] if kind == "UserMessageReceived"
                    else e.kind["data"]["inputs"]["message"] for e in events
                    if e.kind["type"] == kind and e.source == "feed")
                assert set(fed) == {f"item-{i}" for i in range(1, self.feed_items + 1)}, f"feed {kind}: {fed}"
                assert max(fed.values()) == 1, f"feed items stored twice: {[t for t, c in fed.items() if c > 1]}"
            requests += [e for e in events if e.kind["type"] == "PipelineRequested" and e.source == "feed"]
        accepted = {f"req-{n}" for n, s in answers.items() if s is not None and 200 <= s < 300}
        assert accepted <= stored, f"answered 2xx but not stored: {sorted(accepted - stored)}"
        assert all(s in (None, 503) or 200 <= s < 300 for s in answers.values()), answers
        ends = collections.defaultdict(list)
        for e in events:
            if e.kind["type"] == "PipelineCompleted":
                ends[e.correlation_id].append(e)
        # Requests may share a correlation id (the poll shape's senders choose it): each id has as many
        # ends as requests, and where an end names its request, each request is named once.
        sharing = collections.defaultdict(list)
        for r in requests:
            sharing[r.correlation_id].append(r)
        for corr, asked in sharing.items():
            assert len(ends[corr]) == len(asked), \
                f"requests {corr} on {[r.stream_id for r in asked]!r}: {len(asked)} asked, {len(ends[corr])} ends"
            named = [e.causation_id for e in ends[corr] if e.causation_id]
            if len(named) == len(asked):
                assert sorted(named) == sorted(r.id for r in asked), f"ends of {corr} name {named}"

        # No run ends successful over a row it lost, and none has two workflow ends. (Runs sharing a
        # correlation id share its rows: they are held to the counts of ends above only.)
        for corr, v in ends.items():
            if len(sharing.get(corr, ())) > 1:
                continue
            run = collections.Counter(kinds[i] for i in range(position[v[0].id])
                                      if events[i].correlation_id == corr)
            workflow_ends = [e for e in events if e.correlation_id == corr and e.kind["type"] == "WorkflowCompleted"]
            assert len(workflow_ends) <= 1, f"run {corr} has {len(workflow_ends)} workflow ends"
            if v[0].kind["data"]["success"]:
                assert run["WorkflowStarted"] == 1 and run["WorkflowCompleted"] == 1, f"run {corr}: {run}"
                assert workflow_ends[0].kind["data"]["success"], f"run {corr} succeeded over a failed workflow"
                assert run["ToolCallRequested"] == run["ToolCallCompleted"], f"run {corr}: {run}"

        # Runs the kill cut short: their end is the restart's "interrupted", each named on standard
        # error; their open calls are not held to a drained stop's rules.
        # Counted per id: runs of requests sharing an id are told apart only by their number.
        cut = set()
        if self.killed_at is not None:
            before = events[:self.killed_at]
            open_runs = collections.Counter(e.correlation_id for e in before if e.kind["type"] == "WorkflowStarted")
            open_runs.subtract(e.correlation_id for e in before if e.kind["type"] == "PipelineCompleted")
            open_runs = +open_runs
            assert collections.Counter(LEFT_RUNNING.findall(err)) == open_runs, err
            cut = set(open_runs)
            for corr, n in open_runs.items():
                interrupted = [e for e in ends[corr] if e.kind["data"]["error"] == "interrupted"]
                assert len(interrupted) >= n, ends[corr]

        # Every model call completes before its step's next one and before its run's end.
        by_stream = collections.defaultdict(list)
        for e in events:
            by_stream[e.stream_id].append(e)
        for s, evs in by_stream.items():
            open_call = None
            for e in evs:
                if e.correlation_id in cut:
                    continue  # a run the kill cut short: its last model call may have no end
                if e.kind["type"] == "LlmCallStarted":
                    assert open_call is None, f"{s}: a model call started while another was open"
                    open_call = e
                elif e.kind["type"] == "LlmCallCompleted":
                    assert open_call is not None, f"{s}: a model call completed that never started"
                    run_end = ends.get(e.correlation_id) if len(sharing.get(e.correlation_id, ())) <= 1 else None
                    if run_end:
                        assert position[e.id] < position[run_end[0].id], f"{s}: a model call completed after its run"
                    open_call = None
            assert open_call is None, f"{s}: a model call never completed"

        # The store's refusal and its recovery are said in turn, and only when it refused.
        said = sorted([(m.start(), "refusing") for m in REFUSING.finditer(err)] +
                      [(m.start(), "recovered") for m in RECOVERED.finditer(err)])
        turns = [what for _, what in said]
        assert turns == ["refusing", "recovered"] * (len(turns) // 2) + ["refusing"] * (len(turns) % 2), err
        if not self.refusal:
            assert turns == [], err

        # Nothing of a run follows its end, except the outputs' records of its events.
        for corr, [end] in ((c, v) for c, v in ends.items() if len(v) == 1):
            later = [kinds[i] for i in range(position[end.id] + 1, len(events))
                     if events[i].correlation_id == corr and kinds[i] not in RECORD_KINDS]
            assert later == [], f"run {corr} has {later} after its end"

        # Every tool call completed exactly once, before its run's end.
        completed = collections.Counter()
        for e in events:
            if e.kind["type"] == "ToolCallCompleted":
                completed[(e.stream_id, e.kind["data"]["call_id"])] += 1
        for e in events:
            if e.kind["type"] != "ToolCallRequested":
                continue
            key = (e.stream_id, e.kind["data"]["call_id"])
            if e.correlation_id in cut:
                assert completed[key] <= 1, f"tool call {key} completed {completed[key]} times"
                continue
            assert completed[key] == 1, f"tool call {key} completed {completed[key]} times"
            done = next(x for x in events if x.kind["type"] == "ToolCallCompleted"
                        and (x.stream_id, x.kind["data"]["call_id"]) == key)
            run_end = ends.get(e.correlation_id) if len(sharing.get(e.correlation_id, ())) <= 1 else None
            if run_end:
                assert position[done.id] < position[run_end[0].id], f"tool call {key} completed after its run"

        # Every event an output admits has exactly one record of that output (after a kill, of the restart).
        since = self.killed_at or 0
        for name, on, _ in self.outputs:
            admitted = collections.Counter(
                (e.stream_id, e.correlation_id, snake(e.kind["type"])) for e in events[since:] if e.kind["type"] in on)
            records = collections.Counter(
                (e.stream_id, e.correlation_id, e.kind["data"]["triggered_by"]) for e in events[since:]
                if e.kind["type"] in RECORD_KINDS and e.kind["data"]["sink"] == name)
            assert records == admitted, (
                f"output {name} on {on}: missing {dict(admitted - records)}, extra {dict(records - admitted)}")

        verify = subprocess.run([velk_command(), "verify", "-d", str(self.root)], capture_output=True, text=True,
                                timeout=GUARD, stdin=subprocess.DEVNULL)
        assert verify.returncode == 0, verify.stdout + verify.stderr
        deadline = time.monotonic() + GUARD
        while set(tagged_processes(self.tag)) & self.orphans and time.monotonic() < deadline:
            time.sleep(0.1)
        left = {pid: cmdline(pid) for pid in tagged_processes(self.tag)}
        assert left == {}, f"a child process outlived serve: {left}"


@pytest.mark.parametrize("index", range(ROUNDS))
def test_serve_stopped_at_random_moments_keeps_every_record(tmp_path, index):
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        pytest.fail("SIGINT is ignored in this process (started as a background job?): the serve processes "
                    "inherit that and would not stop on it; run the chaos test in the foreground")
    seed = SEED + index
    chaos = Round(tmp_path, seed)
    try:
        chaos.check(*chaos.run())
    except AssertionError as e:
        raise AssertionError(f"chaos round with VELK_CHAOS_SEED={seed} (VELK_CHAOS_ROUNDS=1): {e}") from None
