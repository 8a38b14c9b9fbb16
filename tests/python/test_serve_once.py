"""One request, one run: `velk serve` beside a second serve, after `kill -9`,
and behind one stream that floods.

The model is the stand-in endpoint on 127.0.0.1 and holds its replies where a
test needs runs to stay open; requests come through the webhook or are
appended by this test process. Waits are bounded only to keep a broken build
from hanging the suite.
"""

import collections
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import hook_connector, listening_port, memory_kb, post_hook, velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, last_user_text, tool_call, write_project  # noqa: E402
from test_cli_serve import (OTHER, PIPELINE, WAIT, Serve, append_request, clean_env, events,  # noqa: E402
                            of_kind, wait_until)

from _velk_core import Event, EventStore  # noqa: E402

TOKEN = "once-token"

# A Python tool whose effect is a line appended to a file.
MARK_TOOL = '''
def mark(word: str):
    """Appends the word to the effects file."""
    with open(EFFECTS, "a") as f:
        f.write(word + "\\n")
    return "marked"
mark._velk_tool = True
'''


def hook_project(root, llm, effects):
    """A webhook project whose agent, asked, appends one line to `effects` with the shell."""
    (root / ".env").write_text(f"HOOK_TOKEN={TOKEN}\n")
    extra = hook_connector()
    agents = {"assistant": "name: assistant\ntools: [mark]\n"}
    write_project(root, llm.base_url, {"main": PIPELINE, "other": OTHER}, agents=agents, extra=extra)
    (root / "tools" / "mark.py").write_text(MARK_TOOL.replace("EFFECTS", repr(str(effects))))
    return root


def post(port, chat, text):
    return post_hook(port, TOKEN, chat, text, timeout=WAIT)


class EffectModel:
    """Asks for one `mark` call with the last word of the request's text, then answers; each reply
    waits until `gate` is set."""

    def __init__(self):
        self.gate = threading.Event()

    def __call__(self, body):
        assert self.gate.wait(WAIT)
        if any(m["role"] == "tool" for m in body["messages"]):
            return "done"
        word = last_user_text(body).split()[-1]
        return {"role": "assistant", "content": None,
                "tool_calls": [tool_call(f"c-{word}", "mark", {"word": word})]}


def per_request(root):
    """For each stored request: its WorkflowStarted and PipelineCompleted counts, by correlation id."""
    all_events = events(root)
    counts = {e.correlation_id: collections.Counter() for e in all_events
              if e.kind["type"] == "PipelineRequested"}
    for e in all_events:
        if e.correlation_id in counts and e.kind["type"] in ("WorkflowStarted", "PipelineCompleted"):
            counts[e.correlation_id][e.kind["type"]] += 1
    return counts


def test_a_second_serve_of_a_pipeline_leaves_at_once_and_names_the_first(tmp_path):
    effects = tmp_path / "effects.txt"
    model = EffectModel()
    with LlmStandIn(model) as llm, Serve(hook_project(tmp_path, llm, effects)) as first:
        first.ready()
        port = listening_port(first.proc.pid)
        assert [post(port, f"chat-{i}", f"please w{i}") for i in range(3)] == [200] * 3
        # Started while the first holds its three runs: it leaves before binding or running anything.
        second = subprocess.run([velk_command(), "serve", "main", "--dir", str(tmp_path)], capture_output=True,
                                text=True, env=clean_env(), timeout=WAIT, stdin=subprocess.DEVNULL)
        assert (second.returncode, second.stderr) == (
            1, f"error: pipeline 'main' is already served on this store by process {first.proc.pid}; "
               "serve it from one process per store\n")
        # Another pipeline on the same store is served beside it, and a program appending a request works.
        with Serve(tmp_path, env=clean_env(), pipeline="other") as other:
            other.ready()
            append_request(tmp_path, "chat-3", inputs={"message": "please w3"}, correlation=str(uuid.uuid4()))
            append_request(tmp_path, "side", pipeline="other", correlation=str(uuid.uuid4()))
            model.gate.set()
            wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted")) == 5, "five ends")
            other.interrupt()
            assert other.finish()[0] == 0
        first.interrupt()
        status, _, err = first.finish()
    assert status == 0, err
    assert sorted(effects.read_text().split()) == ["other", "w0", "w1", "w2", "w3"]
    runs = per_request(tmp_path)
    assert len(runs) == 5
    assert all(c == {"WorkflowStarted": 1, "PipelineCompleted": 1} for c in runs.values()), runs


def test_a_serve_killed_with_requests_waiting_is_taken_up_by_the_next(tmp_path):
    """--max-running 1: a running request on chat-a (held at the model), one waiting behind it on chat-a
    and two of other chats waiting in the store; kill -9, then a restart."""
    effects = tmp_path / "effects.txt"
    model = EffectModel()
    with LlmStandIn(model) as llm:
        hook_project(tmp_path, llm, effects)
        with Serve(tmp_path, "--max-running", "1") as first:
            first.ready()
            port = listening_port(first.proc.pid)
            assert post(port, "chat-a", "please a1") == 200
            wait_until(lambda: llm.requests, "the first run at the model")
            for chat, word in (("chat-a", "a2"), ("chat-b", "b1"), ("chat-c", "c1")):
                assert post(port, chat, f"please {word}") == 200
            os.killpg(first.proc.pid, signal.SIGKILL)
            first.proc.wait()
        started = {e.correlation_id for e in of_kind(tmp_path, "WorkflowStarted")}
        assert len(started) == 1 and of_kind(tmp_path, "PipelineCompleted") == []

        model.gate.set()
        with Serve(tmp_path, "--max-running", "1") as second:
            second.ready()
            wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted")) == 4, "four ends")
            second.interrupt()
            status, out, err = second.finish()
    assert status == 0, err
    [running] = started
    ends = {e.correlation_id: e for e in of_kind(tmp_path, "PipelineCompleted")}
    assert ends[running].kind["data"]["error"] == "interrupted" and ends[running].stream_id == "chat-a"
    assert f"velk serve: the request of stream 'chat-a' (corr={running}) was left running by an earlier " \
           "process; recorded as interrupted\n" in err
    assert sorted(e.stream_id for c, e in ends.items() if c != running and e.kind["data"]["success"]) == \
        ["chat-a", "chat-b", "chat-c"]
    # The waiting ones ran once each, in the order they came; the running one was not run again.
    assert [line.split("stream=")[1].rstrip(")") for line in out.splitlines() if "received" in line] == \
        ["chat-a", "chat-b", "chat-c"]
    assert sorted(effects.read_text().split()) == ["a2", "b1", "c1"]
    runs = per_request(tmp_path)
    assert all(c == {"WorkflowStarted": 1, "PipelineCompleted": 1} for c in runs.values()), runs


def test_a_stream_holding_many_requests_does_not_stall_another(tmp_path):
    """1,100 requests of 32 KiB on one chat, its first held at the model; then one request on another
    chat runs and completes while the first is still held. Serve's peak memory is printed."""
    held = threading.Event()

    def model(body):
        if "hold" in last_user_text(body):
            assert held.wait(WAIT * 4)
        return "done"

    pad = "x" * 32768
    with LlmStandIn(model) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE})
        with Serve(tmp_path) as serve:
            serve.ready()
            store = EventStore(str(tmp_path / ".velk" / "events.db"))
            flood = []
            for i in range(1100):
                event = Event("busy", {"type": "PipelineRequested",
                                       "data": {"pipeline": "main",
                                                "inputs": {"message": f"hold {i} {pad}"}}}, "ops")
                event.with_correlation(str(uuid.uuid4()))
                store.append(event)
                flood.append(event.correlation_id)
            # Taken in store order: the other chat's request comes after all of the flood.
            append_request(tmp_path, "other", inputs={"message": "quick"})
            try:
                end = wait_until(lambda: of_kind(tmp_path, "PipelineCompleted", "other"), "the other chat's end")
                assert end[0].kind["data"]["success"]
                assert of_kind(tmp_path, "PipelineCompleted", "busy") == []
                memory = memory_kb(serve.proc.pid)
                print(f"\nserve memory with 1,099 requests waiting on one chat: {memory}")
            finally:
                held.set()
            serve.interrupt()
            status, _, err = serve.finish()
    assert status == 0, err
    busy_ends = collections.Counter(e.correlation_id for e in of_kind(tmp_path, "PipelineCompleted", "busy"))
    assert busy_ends == collections.Counter(flood)



LOCK_HOLDER = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
db.execute("ROLLBACK")
"""


@pytest.mark.parametrize("held_for", [25, 40])
def test_requests_stored_across_a_stop_under_a_long_lock_are_ended_or_named(tmp_path, held_for):
    """One run held at the model; another process takes the write lock for `held_for` seconds; four
    requests are posted and serve is stopped while they wait for the lock. Every request stored by
    the time serve exits has its end or is named on standard error, and the exit is not 0 when one is
    left; a request answered 200 is stored."""
    effects = tmp_path / "effects.txt"
    model = EffectModel()
    with LlmStandIn(model) as llm, Serve(hook_project(tmp_path, llm, effects)) as serve:
        serve.ready()
        port = listening_port(serve.proc.pid)
        assert post(port, "chat-0", "please r0") == 200
        wait_until(lambda: llm.requests, "the first run at the model")
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(tmp_path / ".velk" / "events.db"),
                                   str(held_for)], stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline() == "locked\n"
            answers = {}
            posters = [threading.Thread(target=lambda i=i: answers.__setitem__(i, post_quietly(port, i)))
                       for i in range(1, 5)]
            for t in posters:
                t.start()
            time.sleep(1)
            serve.interrupt()
            status, _, err = serve.finish(timeout=held_for + 180)
            for t in posters:
                t.join(timeout=WAIT)
        finally:
            holder.wait(timeout=held_for + 60)
    stored = {e.correlation_id: e.stream_id for e in of_kind(tmp_path, "PipelineRequested")}
    ended = {e.correlation_id for e in of_kind(tmp_path, "PipelineCompleted")}
    left = {corr for corr in stored if corr not in ended}
    print(f"\nlock held {held_for} s: exit {status}, answers {answers}, {len(stored)} stored, {len(left)} left")
    assert all(f"(corr={corr})" in err for corr in left), (left, err)
    assert (status != 0) == bool(left), (status, left, err)
    assert {f"chat-{i}" for i, code in answers.items() if code == 200} <= set(stored.values()), (answers, stored)
    assert len(stored) == len(set(stored.values()))


def post_quietly(port, i):
    """post, with a dropped connection answered None."""
    try:
        return post(port, f"chat-{i}", f"please r{i}")
    except (OSError, urllib.error.URLError):
        return None


def test_a_recovered_end_refused_under_a_held_lock_is_stored_once_the_lock_goes(tmp_path):
    """A serve killed while a request runs; another connection holds the write lock (BEGIN IMMEDIATE)
    for 25 s while the next serve starts: that request's "interrupted" end is refused at start, then
    stored once the lock goes, while serve still runs, and the stop exits 0."""
    effects = tmp_path / "effects.txt"
    model = EffectModel()
    with LlmStandIn(model) as llm:
        hook_project(tmp_path, llm, effects)
        with Serve(tmp_path) as first:
            first.ready()
            assert post(listening_port(first.proc.pid), "chat-a", "please a1") == 200
            wait_until(lambda: llm.requests, "the run at the model")
            os.killpg(first.proc.pid, signal.SIGKILL)
            first.proc.wait()
        [running] = {e.correlation_id for e in of_kind(tmp_path, "WorkflowStarted")}
        model.gate.set()
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(tmp_path / ".velk" / "events.db"), "25"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline() == "locked\n"
            with Serve(tmp_path) as second:
                second.ready()
                assert holder.poll() is None, "the lock went before serve was up"
                assert of_kind(tmp_path, "PipelineCompleted") == []
                holder.wait(timeout=WAIT + 25)
                end = wait_until(lambda: of_kind(tmp_path, "PipelineCompleted", "chat-a"), "the recovered end")
                assert second.proc.poll() is None
                second.interrupt()
                status, _, err = second.finish()
        finally:
            holder.kill()
            holder.wait()
    assert status == 0, err
    assert [(e.correlation_id, e.kind["data"]["error"]) for e in end] == [(running, "interrupted")]
    assert err.count(f"velk serve: the request of stream 'chat-a' (corr={running}) was left running by an "
                     "earlier process; recorded as interrupted\n") == 1, err
    assert not effects.exists()  # the run that began was not run again
