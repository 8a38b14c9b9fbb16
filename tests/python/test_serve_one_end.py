"""One database file, one serve of a pipeline, whatever name reaches it; and
across `kill -9` and a restart, every stored request ends once, matched to
its own end even where requests share a correlation id or carry none.

Requests are appended by this test process; the model is the stand-in
endpoint on 127.0.0.1, held where a run must stay open when serve is killed.
Waits are bounded only to keep a broken build from hanging the suite.
"""

import collections
import os
import pathlib
import signal
import subprocess
import sys
import threading
import uuid

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import velk_command, wait_until  # noqa: E402
from llm_stand_in import LlmStandIn, last_user_text, tool_call  # noqa: E402
from test_cli_serve import WAIT, Serve, clean_env  # noqa: E402
from test_serve_once import hook_project  # noqa: E402

from _velk_core import Event, EventStore  # noqa: E402


class EffectModel:
    """Asks for one `mark` call with the last word of the request's text, then answers; each reply
    waits until `gate` is set. A chat's earlier runs are in its history: only this word's call counts."""

    def __init__(self):
        self.gate = threading.Event()

    def __call__(self, body):
        assert self.gate.wait(WAIT)
        word = last_user_text(body).split()[-1]
        if any(m["role"] == "tool" and m.get("tool_call_id") == f"c-{word}" for m in body["messages"]):
            return "done"
        return {"role": "assistant", "content": None,
                "tool_calls": [tool_call(f"c-{word}", "mark", {"word": word})]}


def store_of(root):
    return EventStore(str(root / ".velk" / "events.db"))


def append(root, stream, word, correlation=None, pipeline="main"):
    """A request of `pipeline` on `stream` whose run marks `word`; its event id."""
    event = Event(stream, {"type": "PipelineRequested",
                           "data": {"pipeline": pipeline, "inputs": {"message": f"please {word}"}}}, "ops")
    if correlation:
        event.with_correlation(correlation)
    store_of(root).append(event)
    return event.id


def append_old_end(root, stream, correlation):
    """An end as serve stored it before ends named their request: correlation id only."""
    event = Event(stream, {"type": "PipelineCompleted",
                           "data": {"pipeline": "main", "success": True, "final_output": "done", "error": None}},
                  "velk-serve")
    event.with_correlation(correlation)
    store_of(root).append(event)


def ends_by_request(root):
    """For each stored request of main: the ends naming it (by causation id)."""
    all_events = store_of(root).read_all(0, 100000)
    ends = {e.id: [] for e in all_events
            if e.kind["type"] == "PipelineRequested" and e.kind["data"]["pipeline"] == "main"}
    for e in all_events:
        if e.kind["type"] == "PipelineCompleted" and e.source == "velk-serve" and e.causation_id in ends:
            ends[e.causation_id].append(e)
    return ends


def effects_of(path):
    return sorted(path.read_text().split()) if path.exists() else []


def killed(serve):
    os.killpg(serve.proc.pid, signal.SIGKILL)
    serve.proc.wait()


def serve_until_all_ended(root, *args):
    """A serve that runs until every stored request of main has an end, then is stopped; its stderr."""
    with Serve(root, *args) as serve:
        serve.ready()
        wait_until(lambda: all(ends_by_request(root).values()), "an end for every request", wait=WAIT)
        serve.interrupt()
        status, _, err = serve.finish()
    assert status == 0, err
    return err


C = str(uuid.uuid4())


def shared_id_on_one_stream(root, llm, model):
    """Two requests with one id on one chat; killed while the first is at the model."""
    append(root, "chat", "w1", C)
    wait_until(lambda: llm.requests, "the first run at the model")
    append(root, "chat", "w2", C)
    return ["w2"], None


def shared_id_across_streams(root, llm, model):
    """The same on two chats; --max-running 1 keeps the second waiting in the store."""
    append(root, "chat-a", "w1", C)
    wait_until(lambda: llm.requests, "the first run at the model")
    append(root, "chat-b", "w2", C)
    return ["w2"], None


def id_reused_after_its_request_ended(root, llm, model):
    """The first request ends; the id comes again in a request stored while no serve runs."""
    model.gate.set()
    first = append(root, "chat", "w1", C)
    wait_until(lambda: ends_by_request(root)[first], "the first request's end")
    return ["w1", "w2"], lambda: append(root, "chat", "w2", C)


def no_id_while_no_serve_runs(root, llm, model):
    """A request without a correlation id, stored while no serve runs."""
    model.gate.set()
    return ["w1"], lambda: append(root, "chat", "w1")


def no_id_killed_while_running(root, llm, model):
    """A request without a correlation id, killed at the model, and one behind it on its chat."""
    append(root, "chat", "w1")
    wait_until(lambda: llm.requests, "the first run at the model")
    append(root, "chat", "w2")
    return ["w2"], None


@pytest.mark.parametrize("shape", [shared_id_on_one_stream, shared_id_across_streams,
                                   id_reused_after_its_request_ended, no_id_while_no_serve_runs,
                                   no_id_killed_while_running])
def test_every_request_ends_once_across_a_kill_and_a_restart(tmp_path, shape):
    effects = tmp_path / "effects.txt"
    model = EffectModel()
    with LlmStandIn(model) as llm:
        hook_project(tmp_path, llm, effects)
        with Serve(tmp_path, "--max-running", "1") as first:
            first.ready()
            # What the restart must have run, and what is stored while no serve runs.
            expected, while_stopped = shape(tmp_path, llm, model)
            killed(first)
        if while_stopped:
            while_stopped()
        model.gate.set()
        err = serve_until_all_ended(tmp_path, "--max-running", "1")
        # A second restart finds nothing left to do.
        with Serve(tmp_path) as third:
            third.ready()
            third.interrupt()
            status, out, third_err = third.finish()
    assert status == 0 and "received" not in out and third_err == "", (out, third_err)
    ends = ends_by_request(tmp_path)
    assert all(len(e) == 1 for e in ends.values()), ends
    # A run cut by the kill is closed, not run again; every other one ran once.
    assert effects_of(effects) == expected
    interrupted = [e[0] for e in ends.values() if e[0].kind["data"]["error"] == "interrupted"]
    assert len(interrupted) == len(ends) - len(expected)
    for end in interrupted:
        assert f"the request of stream '{end.stream_id}' (corr={end.correlation_id}) was left running" in err


def test_ends_stored_before_ends_named_their_request_close_only_earlier_requests(tmp_path):
    """A store written by an older serve: ends carry the correlation id only. Such an end closes the
    earliest open request of its chat stored before it (with its id, else one without an id); a
    request stored after every such end is run."""
    effects = tmp_path / "effects.txt"
    model = EffectModel()
    model.gate.set()
    other = str(uuid.uuid4())
    with LlmStandIn(model) as llm:
        hook_project(tmp_path, llm, effects)
        append(tmp_path, "chat", "old1", C)
        append(tmp_path, "chat", "old2", other)
        append(tmp_path, "chat", "old3")
        append_old_end(tmp_path, "chat", other)
        append_old_end(tmp_path, "chat", C)
        append_old_end(tmp_path, "chat", str(uuid.uuid4()))  # the one without an id ran under a fresh one
        append(tmp_path, "chat", "new1", C)
        append(tmp_path, "chat", "new2", other)
        append(tmp_path, "chat-b", "new3", C)
        with Serve(tmp_path) as serve:
            serve.ready()
            wait_until(lambda: len(effects_of(effects)) == 3, "three runs")
            serve.interrupt()
            status, out, err = serve.finish()
    assert status == 0, err
    assert effects_of(effects) == ["new1", "new2", "new3"]
    assert [line.split("stream=")[1] for line in out.splitlines() if "received" in line] == \
        ["chat)", "chat)", "chat-b)"]


SHAPES = {
    "symlink": lambda db, link: link.symlink_to(db),
    "symlink chain": lambda db, link: (link.with_name("hop").symlink_to(db), link.symlink_to(link.with_name("hop"))),
    "hard link": lambda db, link: os.link(db, link),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_a_database_reached_by_another_name_is_served_once(tmp_path, shape):
    """A twin project whose store names the first project's database by a link: its serve of the same
    pipeline is refused while the first serves, and takes over once the first is gone."""
    effects = tmp_path / "effects.txt"
    model = EffectModel()
    model.gate.set()
    first_root, twin_root = tmp_path / "first", tmp_path / "twin"
    first_root.mkdir()
    twin_root.mkdir()
    with LlmStandIn(model) as llm:
        hook_project(first_root, llm, effects)
        store_of(first_root)  # the database exists before a link is made to it
        links = tmp_path / "links"
        links.mkdir()
        link = links / "events.db"
        SHAPES[shape](first_root / ".velk" / "events.db", link)
        hook_project(twin_root, llm, effects)
        with open(twin_root / "project.yml", "a") as f:
            f.write(f"store: sqlite:{link}\n")
        with Serve(first_root) as first:
            first.ready()
            second = subprocess.run([velk_command(), "serve", "main", "--dir", str(twin_root)],
                                    capture_output=True, text=True, env=clean_env(), timeout=WAIT,
                                    stdin=subprocess.DEVNULL)
            holder = "?" if shape == "hard link" else str(first.proc.pid)
            assert (second.returncode, second.stderr) == (
                1, f"error: pipeline 'main' is already served on this store by process {holder}; "
                   "serve it from one process per store\n")
            append(first_root, "chat", "w1", C)
            wait_until(lambda: all(ends_by_request(first_root).values()), "the first serve's end")
            killed(first)
        # The kill let the claim go: the twin serves what comes next. (A hard link is written through one
        # name at a time: the database's log files follow the name.)
        if shape == "hard link":
            store_of(first_root).read_all(0, 1)  # the log of the killed serve is taken into the file
        with Serve(twin_root) as twin:
            twin.ready()
            EventStore(str(link)).append(
                Event("chat", {"type": "PipelineRequested",
                               "data": {"pipeline": "main", "inputs": {"message": "please w2"}}}, "ops"))
            wait_until(lambda: effects_of(effects) == ["w1", "w2"], "the twin's run")
            twin.interrupt()
            status, _, err = twin.finish()
    assert status == 0, err
    ends = collections.Counter(e.causation_id for e in EventStore(str(link)).read_all(0, 100000)
                               if e.kind["type"] == "PipelineCompleted")
    assert sorted(ends.values()) == [1, 1]


def test_serves_started_at_once_by_every_name_of_the_database_leave_one_serving(tmp_path):
    """Rounds of four `velk serve main` started together on one database, each project naming it
    another way (its path, a symlink, a chain of them, a hard link): one serves, the other three leave
    at once with the claim's error; the one serving stops with status 0, and the next round races
    again."""
    roots = [tmp_path / f"p{i}" for i in range(len(SHAPES) + 1)]
    model = EffectModel()
    with LlmStandIn(model) as llm:
        for root in roots:
            root.mkdir()
            hook_project(root, llm, tmp_path / "effects.txt")
        db = roots[0] / ".velk" / "events.db"
        store_of(roots[0])
        links = tmp_path / "links"
        links.mkdir()
        for root, (shape, make) in zip(roots[1:], SHAPES.items()):
            link = links / shape.replace(" ", "-")
            make(db, link)
            with open(root / "project.yml", "a") as f:
                f.write(f"store: sqlite:{link}\n")
        for round_ in range(6):
            serves = [subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       stdin=subprocess.DEVNULL, env=clean_env(), start_new_session=True)
                      for root in roots]
            try:
                wait_until(lambda: sum(s.poll() is not None for s in serves) == len(serves) - 1,
                           "all but one serve ended")
                [winner] = [s for s in serves if s.poll() is None]
                for s in serves:
                    if s is not winner:
                        assert (s.returncode, s.stderr.read()) in {
                            (1, f"error: pipeline 'main' is already served on this store by process {holder}; "
                                "serve it from one process per store\n") for holder in (winner.pid, "?")}, round_
                assert winner.stdout.readline().startswith("velk serve: listening"), round_
                winner.send_signal(signal.SIGINT)
                assert winner.wait(timeout=WAIT) == 0, winner.stderr.read()
            finally:
                for s in serves:
                    if s.poll() is None:
                        os.killpg(s.pid, signal.SIGKILL)
                        s.wait()
