"""`velk run` and `velk resume` stopped at random moments, checked against the store.

Each round builds a fresh project from a seeded generator: a pipeline of one or
two levels (agent steps and tool steps, some parallel; the first step makes
many events), a stand-in model whose replies call slow shell commands, a Python
tool, MCP tools and the run's memory, now and then a webhook that takes posts
while the command lasts, and outputs to stand-in receivers (fast, slow,
refusing, hanging). `velk run` gets SIGINT, SIGTERM or both at a random moment,
or none; then, in some rounds, `velk resume` of the recorded run from a random
step, stopped the same way (also right after it starts, while it copies the
frozen steps). Some rounds also draw trouble with the store while `velk run`
lasts: it refuses every row for a while (the store's test hook), or another
process holds its write lock past the busy timeout (within the bounded waits,
so every row must still go in). Afterwards the store is held to the invariants of a drained
stop: every run ends once, nothing of a run follows its end, every tool call
completes once before it, every model call completes or is the last one of a
stopped run's step, every event an output admits has one record, no event
twice, an intact hash chain, no child process left, and the exit status
follows the run's own outcome, the posters' answers agree with the store, and
every model call of a stopped run is closed. In a round whose run the store
refused: no Python tool call ran without its stored request, none ran twice,
the command named the refusal and exited non-zero; the rest of the checks hold
only where the store took rows.

VELK_CHAOS_ROUNDS sets the number of rounds (a few by default),
VELK_CHAOS_SEED the first seed and VELK_CHAOS_POSTS the posts of each posting
thread (40 by default); a failing round names its seed. Nothing here
measures time: waits are bounded guards against a hang.
"""

import collections
import json
import os
import pathlib
import random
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
from cli_support import (OutputReceiver, chaos_round_config, hook_connector, listening_port, snake,  # noqa: E402
                         tagged_processes, velk_command)
from llm_stand_in import LlmStandIn, tool_call, write_project  # noqa: E402

from _velk_core import EventStore  # noqa: E402

ROUNDS = int(os.environ.get("VELK_CHAOS_ROUNDS", "5"))
SEED = int(os.environ.get("VELK_CHAOS_SEED", "20261216"))
GUARD = 120  # seconds; only a guard against a hang
# Posts per posting thread while a command lasts. Far more than a slow output
# delivers within its shut-down grace leaves a backlog whose failure records
# take longer to write than the stop waits for an output.
POSTS = int(os.environ.get("VELK_CHAOS_POSTS", "40"))

ADMITTABLE = ["UserMessageReceived", "PipelineRequested", "LlmCallStarted", "ToolCallCompleted",
              "WorkflowNodeCompleted", "ResponseReady", "PipelineCompleted"]
RECORD_KINDS = ("OutboundDispatched", "OutboundFailed")
STATUS_BY_SIGNAL = {signal.SIGINT: 130, signal.SIGTERM: 143}

# The Python tool of the rounds: naps, and appends its mark (unique per
# planned call) to a file outside the store, the effect the store must have
# recorded first.
MARK_NAP_TOOL = '''
import time

def nap(seconds: float, mark: str = ""):
    """Sleeps the given seconds."""
    with open({marks!r}, "a") as f:
        f.write(mark + "\\n")
    time.sleep(seconds)
    return "rested"
nap._velk_tool = True
'''
REFUSED = "the event store refused"
HOLDER_WAIT = 30  # seconds a lock holder waits for the database before giving up

AGENT = "name: assistant\ntools: [execute_shell_command, nap, mcp__demo__slow, mcp__demo__echo, write_memory]\n"


def clean_env(tag):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["VELK_TEST_TAG"] = tag
    return env


def wait_for(predicate, what, proc=None):
    """Polls `predicate` until it holds; false when `proc` ended first."""
    deadline = time.monotonic() + GUARD
    while not predicate():
        if proc is not None and proc.poll() is not None:
            return False
        assert time.monotonic() < deadline, f"never: {what}"
        time.sleep(0.01)
    return True


class Posters:
    """Threads posting to the webhook until told to stop or the listener is gone."""

    def __init__(self, port, prefix, token, limit):
        self.limit = limit
        self.done = threading.Event()
        self.answers = []
        self.threads = [threading.Thread(target=self._post, args=(port, f"{prefix}-{k}", token), daemon=True)
                        for k in range(2)]
        for t in self.threads:
            t.start()

    def _post(self, port, stream, token):
        deadline = time.monotonic() + GUARD
        for _ in range(self.limit):
            if self.done.is_set() or time.monotonic() > deadline:
                return
            request = urllib.request.Request(
                f"http://127.0.0.1:{port}/hook", method="POST",
                data=json.dumps({"chat": stream, "text": "hello"}).encode(),
                headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
            try:
                with urllib.request.urlopen(request, timeout=GUARD) as response:
                    self.answers.append((stream, response.status))
            except urllib.error.HTTPError as e:
                self.answers.append((stream, e.code))
            except OSError:
                return  # refused or cut: the connector stopped
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(timeout=GUARD)
        return self.answers


class Round:
    """One generated round: its project, peers, command stops and checks."""

    def __init__(self, root, seed):
        self.root = root
        self.seed = seed
        self.rng = rng = random.Random(seed)
        self.marks_file = root / "marks.txt"
        self.marks = 0
        self.tag = uuid.uuid4().hex
        self.release = threading.Event()
        # The model's latency draws come from threads at their own pace: a
        # generator of their own keeps the round's draws fixed by the seed.
        self.latency = random.Random(seed + 1)
        # Level 1: the big step "a", now and then a parallel "b".
        self.level1 = ["a"] + (["b"] if rng.random() < 0.6 else [])
        self.steps = {}  # id -> ("agent", plan) | ("tool", tool, args)
        self.steps["a"] = ("agent", self.big_plan())
        if "b" in self.level1:
            self.steps["b"] = ("agent", self.agent_plan())
        self.level2 = []
        if rng.random() < 0.7:
            for sid in rng.sample(["c", "d", "t1", "t2", "t3"], rng.randint(1, 3)):
                self.level2.append(sid)
                if sid.startswith("t"):
                    self.steps[sid] = ("tool",) + self.tool_step(sid)
                else:
                    self.steps[sid] = ("agent", self.agent_plan())
        self.receivers = []
        self.outputs = []
        for i in range(rng.randint(0, 3)):
            behaviour = rng.choice(["fast", "slow", "refusing", "hanging"])
            receiver = OutputReceiver(behaviour, self.release, delay=0.1, guard=GUARD)
            self.receivers.append(receiver)
            self.outputs.append((f"out{i}-{behaviour}", rng.sample(ADMITTABLE, rng.randint(1, 3)), receiver))
        self.webhook = rng.random() < 0.5
        self.resume = rng.random() < 0.6
        # Trouble with the store while `velk run` lasts: none, a refusal of
        # every row for a while, or the write lock held past the busy timeout.
        self.trouble = rng.choice([None, None, None, "refuse", "lock"])
        self.trouble_at = rng.uniform(0, 2)
        self.trouble_for = rng.uniform(0.3, 2) if self.trouble == "refuse" else rng.uniform(5.5, 8)
        self.posted = []
        # Mostly a fork that takes the big step over: from its sibling "b",
        # or from a later step with no tool step beside it (a frozen tool
        # step cannot be forked past, which is a refusal, drawn now and then).
        agents2 = [s for s in self.level2 if not s.startswith("t")]
        choices = (["b"] * 3 if "b" in self.level1 else []) + (agents2 * 2 if agents2 == self.level2 else [])
        self.fork_step = rng.choice(choices + self.level1 + self.level2)
        # Signals for each command, drawn now: [] (none), or one or two.
        # A parent that is to be forked is left to finish more often.
        self.stops = {
            name: ([] if name == "run" and self.resume and rng.random() < 0.5 else
                   rng.choice([[], [signal.SIGINT], [signal.SIGTERM], [signal.SIGINT, signal.SIGTERM],
                               [signal.SIGTERM, signal.SIGINT], [signal.SIGINT, signal.SIGINT]]))
            for name in ("run", "resume")}

    # --- the generated parts -------------------------------------------------

    def call(self, n, long_chance=0.1):
        rng = self.rng
        long = rng.random() < long_chance
        return rng.choice([
            lambda: ("execute_shell_command", {"command": f"sleep {6 if long else rng.choice([0, 0.1, 0.3])}; echo ok"}),
            lambda: ("nap", {"seconds": 6 if long else rng.choice([0, 0.2]), "mark": self.mark()}),
            lambda: ("mcp__demo__slow", {"seconds": 6 if long else rng.choice([0, 1])}),
            lambda: ("mcp__demo__echo", {"text": f"x{n}"}),
        ])()

    def mark(self):
        self.marks += 1
        return f"m{self.marks}"

    def big_plan(self):
        """Many quick calls over a few turns: a large step to copy."""
        rng = self.rng
        turns = []
        for t in range(rng.randint(2, 4)):
            turn = [("write_memory", {"key": f"k{t}-{i}", "content": "v"}) for i in range(rng.randint(20, 50))]
            if rng.random() < 0.3:
                turn.append(self.call(t, long_chance=0))
            turns.append(turn)
        return turns

    def agent_plan(self):
        rng = self.rng
        return [[self.call(t * 10 + i) for i in range(rng.randint(1, 2))] for t in range(rng.choice([0, 1, 1, 2]))]

    def tool_step(self, sid):
        rng = self.rng
        seconds = rng.choice([0, 0.2, 0.5, 6])
        return {"t1": ("execute_shell_command", {"command": f"sleep {seconds}; echo tool"}),
                "t2": ("nap", {"seconds": seconds, "mark": self.mark()}),
                "t3": ("mcp__demo__slow", {"seconds": int(seconds)})}[sid]

    def pipeline_yaml(self):
        lines = ["name: main", "steps:"]
        for sid in self.level1 + self.level2:
            spec = self.steps[sid]
            lines.append(f"  - id: {sid}")
            if spec[0] == "agent":
                lines += ["    agent: assistant", f'    task: "step-{sid} ${{inputs.message}}"']
            else:
                lines += [f"    tool: {spec[1]}", f"    args: {json.dumps(spec[2])}"]
            if sid in self.level2:
                lines.append(f"    depends_on: {json.dumps(self.level1)}")
        return "\n".join(lines) + "\n"

    def model(self, body):
        """The reply for a step: its plan's next turn of calls, then the answer."""
        first = next(m for m in body["messages"] if m["role"] == "user")["content"]
        sid = first.split("step-", 1)[1].split()[0] if "step-" in first else "?"
        turn = sum(1 for m in body["messages"] if m["role"] == "assistant")
        time.sleep(self.latency.choice([0, 0, 0.02, 0.1]))
        spec = self.steps.get(sid)
        plan = spec[1] if spec and spec[0] == "agent" else []
        if turn >= len(plan):
            return f"answer of {sid}"
        calls = [tool_call(f"{sid}-{turn}-{i}", name, args) for i, (name, args) in enumerate(plan[turn])]
        return {"role": "assistant", "content": None, "tool_calls": calls}

    def write(self, base_url):
        extra, outputs = chaos_round_config(self.outputs, self.tag)
        if self.webhook:
            extra += hook_connector(pipeline=None)
        if outputs:
            extra += "outputs:\n" + outputs
        write_project(self.root, base_url, {"main": self.pipeline_yaml()}, agents={"assistant": AGENT}, extra=extra)
        (self.root / "tools" / "nap.py").write_text(MARK_NAP_TOOL.format(marks=str(self.marks_file)))
        (self.root / ".env").write_text("HOOK_TOKEN=chaos-token\n")

    # --- running the commands ------------------------------------------------

    def command(self, llm, args, ready_line, name):
        """Runs one `velk` command, stops it by the round's draw; (status, out, err, signals sent)."""
        rng = self.rng
        signals = self.stops[name]
        # "ready": at once (a fork: while it copies the frozen steps).
        when = rng.choice(["ready", "model", "model", "delay"])
        model_calls = rng.randint(1, 12)
        delay = rng.choice([0, rng.uniform(0, 0.3), rng.uniform(0, 2)])
        env = clean_env(self.tag)
        env["VELK_TEST_REFUSE_APPENDS_WHILE"] = str(self.root / "refuse")
        proc = subprocess.Popen([velk_command(), *args, "-d", str(self.root)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                                start_new_session=True)
        out, err = [], []
        readers = [threading.Thread(target=lambda s=s, o=o: o.extend(s), daemon=True)
                   for s, o in ((proc.stdout, out), (proc.stderr, err))]
        for t in readers:
            t.start()
        posters = None
        trouble = None
        sent = []
        try:
            # Signals only once the command's stop scope is in place: its first line is out.
            ready = wait_for(lambda: any(ready_line in line for line in out), "the command's first line", proc)
            if ready and name == "run" and self.trouble:
                trouble = threading.Thread(target=self.make_trouble, args=(proc,), daemon=True)
                trouble.start()
            requests_before = len(llm.requests)
            if ready and self.webhook:
                # Posts once the runtime has started everything (the first model call).
                if wait_for(lambda: len(llm.requests) > requests_before, "the first model call", proc):
                    port = listening_port(proc.pid)
                    if port is not None:
                        posters = Posters(port, f"{name}-post", "chaos-token", POSTS)
            if ready and signals:
                if when == "model":
                    wait_for(lambda: len(llm.requests) >= requests_before + model_calls, "model calls", proc)
                elif when == "delay":
                    time.sleep(delay)
                for i, sig in enumerate(signals):
                    if proc.poll() is None:
                        proc.send_signal(sig)
                        sent.append(sig)
                    if i + 1 < len(signals):
                        time.sleep(rng.uniform(0, 0.3))
            status = proc.wait(timeout=GUARD)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            if trouble is not None:
                trouble.join(timeout=GUARD)
            if posters:
                self.posted += posters.stop()
            for t in readers:
                t.join(timeout=GUARD)
        return status, b"".join(out).decode(errors="replace"), b"".join(err).decode(errors="replace"), sent

    def make_trouble(self, proc):
        """The round's trouble with the store, a while after the run started."""
        time.sleep(self.trouble_at)
        if self.trouble == "refuse":
            flag = self.root / "refuse"
            flag.touch()
            time.sleep(self.trouble_for)
            flag.unlink()
            return
        db = sqlite3.connect(str(self.root / ".velk" / "events.db"), timeout=HOLDER_WAIT, isolation_level=None)
        try:
            db.execute("BEGIN IMMEDIATE")
            time.sleep(self.trouble_for)
            db.execute("ROLLBACK")
        finally:
            db.close()

    def run(self):
        results = {}
        with LlmStandIn(self.model) as llm:
            self.write(llm.base_url)
            try:
                results["run"] = self.command(llm, ["run", "main", "-i", "message=go"], b"Pipeline: main", "run")
                self.run_marks = self.read_marks()
                parent = self.run_streams()
                # A run the store refused rows of is not forked.
                if self.resume and len(parent) == 1 and REFUSED not in results["run"][2]:
                    self.before_resume = set(self.run_streams())
                    results["resume"] = self.command(
                        llm, ["resume", parent[0], "--from-step", self.fork_step], b"Resume plan", "resume")
            finally:
                self.release.set()
                for r in self.receivers:
                    r.close()
        return results

    # --- the checks ----------------------------------------------------------

    def events(self):
        return EventStore(str(self.root / ".velk" / "events.db")).read_all(0, 10_000_000)

    def read_marks(self):
        return self.marks_file.read_text().split() if self.marks_file.exists() else []

    def run_streams(self):
        return [e.stream_id for e in self.events() if e.kind["type"] == "PipelineRequested"]

    def expected_status(self, end, sent):
        """The exit statuses the run's own outcome allows."""
        data = end.kind["data"]
        if data["error"] == "interrupted":
            assert sent, "a run interrupted without a signal"
            expected, late = STATUS_BY_SIGNAL[sent[0]], sent[1:]
        else:
            expected, late = (0 if data["success"] else 1), sent
        # A signal that lands as the process leaves, after the stop is done
        # and everything recorded, may end it by that signal.
        return {expected} | {-s for s in late}

    def frozen_of(self):
        """The steps a fork from the round's fork step takes over."""
        if self.fork_step in self.level1:
            return set(self.level1) - {self.fork_step}
        return set(self.level1 + self.level2) - {self.fork_step}

    def check_records_first(self, results, events):
        """No effect without its record, none twice; a refusal named; posters' answers kept."""
        requested = set()
        for e in events:
            if e.kind["type"] == "ToolCallRequested" and e.kind["data"]["tool_name"] == "nap":
                requested.add(json.loads(e.kind["data"]["arguments"]).get("mark"))
        all_marks = self.read_marks()
        for phase, marks in (("run", self.run_marks), ("resume", all_marks[len(self.run_marks):])):
            assert len(set(marks)) == len(marks), f"{phase}: a call ran twice: {marks}"
            for m in marks:
                assert m in requested, f"{phase}: call {m} ran without its stored request"
        status, out, err, sent = results["run"]
        if REFUSED in err:
            assert status != 0 and "completed successfully" not in out, f"a refused run: {status} {out!r}"
        stored = collections.Counter(e.stream_id for e in events if e.kind["type"] == "UserMessageReceived")
        accepted = collections.Counter(stream for stream, code in self.posted if 200 <= code < 300)
        for stream, n in accepted.items():
            assert stored[stream] >= n, f"{stream}: {n} posts answered 2xx, {stored[stream]} stored"

    def check(self, results):
        events = self.events()
        assert len({e.id for e in events}) == len(events), "an event id stored twice"
        self.check_records_first(results, events)
        verify = subprocess.run([velk_command(), "verify", "-d", str(self.root)], capture_output=True, text=True,
                                timeout=GUARD, stdin=subprocess.DEVNULL, env=clean_env(self.tag))
        assert verify.returncode == 0, verify.stdout + verify.stderr
        assert tagged_processes(self.tag) == [], "a child process outlived the command"
        if REFUSED in results["run"][2]:
            return  # the store refused rows of the run: what follows holds only where it took them
        kinds = [e.kind["type"] for e in events]
        position = {e.id: i for i, e in enumerate(events)}
        by_stream = collections.defaultdict(list)
        for e in events:
            by_stream[e.stream_id].append(e)

        runs = [s for s, evs in by_stream.items()
                if any(e.kind["type"] in ("PipelineRequested", "WorkflowStarted") for e in evs)]
        assert runs, "the run left no stream"
        ends = {}
        for s in runs:
            got = collections.Counter(e.kind["type"] for e in by_stream[s])
            assert (got["WorkflowCompleted"], got["PipelineCompleted"]) == (1, 1), \
                f"run {s} ended {got['WorkflowCompleted']}/{got['PipelineCompleted']} times"
            ends[s] = next(e for e in by_stream[s] if e.kind["type"] == "PipelineCompleted")

        # The exit status follows each command's own outcome.
        forks = [s for s in runs if any(e.kind["type"] == "ResumeForked" for e in by_stream[s])]
        parents = [s for s in runs if s not in forks]
        assert len(parents) == 1, parents
        status, out, err, sent = results["run"]
        assert status in self.expected_status(ends[parents[0]], sent), f"velk run: {status}; {sent}; {err!r}"
        if "resume" in results:
            status, out, err, sent = results["resume"]
            if "Resume plan" not in out:
                assert status == 1 and forks == [], f"a refused fork: {status}; {forks}; {err!r}"
            elif forks:
                assert len(forks) == 1, forks
                assert status in self.expected_status(ends[forks[0]], sent), \
                    f"velk resume: {status}; {sent}; {err!r}"
            else:
                assert status in {STATUS_BY_SIGNAL[sent[0]]} | {-s for s in sent[1:]} if sent else False, \
                    f"a fork that wrote nothing: {status}; {sent}; {err!r}"

        # Nothing of a run follows its end, except the outputs' records of its events.
        for s, end in ends.items():
            later = [kinds[i] for i in range(position[end.id] + 1, len(events))
                     if events[i].correlation_id == end.correlation_id and kinds[i] not in RECORD_KINDS]
            assert later == [], f"run {s} has {later} after its end"

        # Every tool call completed exactly once, before its run's end.
        completed = collections.defaultdict(list)
        for e in events:
            if e.kind["type"] == "ToolCallCompleted":
                completed[(e.stream_id, e.kind["data"]["call_id"])].append(e)
        end_of_corr = {end.correlation_id: end for end in ends.values()}
        for e in events:
            if e.kind["type"] != "ToolCallRequested":
                continue
            key = (e.stream_id, e.kind["data"]["call_id"])
            assert len(completed[key]) == 1, f"tool call {key} completed {len(completed[key])} times"
            done = completed[key][0]
            assert position[e.id] < position[done.id], f"tool call {key} completed before it was asked"
            end = end_of_corr.get(e.correlation_id)
            assert end is not None and position[done.id] < position[end.id], f"tool call {key} after its run"

        # Each model call completes before the step's next one; one left open is
        # the last of its step, in a run that was stopped.
        for s, evs in by_stream.items():
            if ":step:" not in s:
                continue
            open_call = None
            for e in evs:
                if e.kind["type"] == "LlmCallStarted":
                    assert open_call is None, f"{s}: a model call started while another was open"
                    open_call = e
                elif e.kind["type"] == "LlmCallCompleted":
                    assert open_call is not None, f"{s}: a model call completed that never started"
                    open_call = None
            # A stopped run closes its model calls too.
            assert open_call is None, f"{s}: a model call never completed"

        # Every event an output admits has exactly one record of that output.
        # A fork's opening and its frozen steps are written to the store, not
        # published: no output sees them. A frozen step's copy holds copies of
        # the parent's records too (the step is copied whole); those are the
        # parent's records, not ones the fork's outputs made.
        direct = set()
        for s in forks:
            frozen = self.frozen_of()
            for e in by_stream[s]:
                kind = e.kind["type"]
                if kind in ("PipelineRequested", "ResumeForked", "WorkflowStarted") or (
                        kind in ("WorkflowNodeStarted", "WorkflowNodeCompleted")
                        and e.kind["data"]["node_id"] in frozen):
                    direct.add(e.id)
            for f in frozen:
                direct.update(e.id for e in by_stream.get(f"{s}:step:{f}", []))
        # A refusal for a while may have cost an output a record; that is the
        # outputs' own bookkeeping, not the run's.
        outputs = [] if self.trouble == "refuse" else self.outputs
        for name, on, _ in outputs:
            admitted = collections.Counter(
                (e.stream_id, e.correlation_id, snake(e.kind["type"])) for e in events
                if e.kind["type"] in on and e.id not in direct)
            records = collections.Counter(
                (e.stream_id, e.correlation_id, e.kind["data"]["triggered_by"]) for e in events
                if e.kind["type"] in RECORD_KINDS and e.kind["data"]["sink"] == name and e.id not in direct)
            missing, extra = admitted - records, records - admitted
            assert not missing and not extra, (
                f"output {name} on {on}: {sum(missing.values())} admitted events without a record"
                f" (say {list(missing)[:3]}), {sum(extra.values())} records too many (say {list(extra)[:3]})")


@pytest.mark.parametrize("index", range(ROUNDS))
def test_run_and_resume_stopped_at_random_moments_keep_every_record(tmp_path, index):
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        pytest.fail("SIGINT is ignored in this process (started as a background job?): the rounds stop their "
                    "commands with SIGINT, which they would ignore too; run the chaos test in the foreground")
    seed = SEED + index
    chaos = Round(tmp_path, seed)
    try:
        results = chaos.run()
        # One line per round (shown with -s): what was drawn and how each command ended.
        print(f"seed {seed}: steps {chaos.level1}+{chaos.level2} fork {chaos.fork_step} store {chaos.trouble} "
              + "; ".join(f"{k} exit {r[0]} after {[s.name for s in r[3]]} {r[2].strip()[:80]!r}"
                           for k, r in results.items()))
        chaos.check(results)
    except AssertionError as e:
        raise AssertionError(f"chaos round with VELK_CHAOS_SEED={seed} (VELK_CHAOS_ROUNDS=1): {e}") from None
