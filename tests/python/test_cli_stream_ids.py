"""A run named the way `velk runs` shows it (head, "…", tail), or by a unique
prefix of its stream id, in every command that takes a stream id; a form
that names several streams is refused with the candidates."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import velk_command  # noqa: E402
from test_cli_observe import Term  # noqa: E402

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# Tool steps only: the model is never called.
PIPELINES = {
    "hello": "name: hello\nsteps:\n  - id: greet\n    tool: execute_shell_command\n"
             "    args:\n      command: \"echo Hello\"\noutput:\n  step: greet\n",
    "bye": "name: bye\nsteps:\n  - id: wave\n    tool: execute_shell_command\n"
           "    args:\n      command: \"echo Bye\"\n  - id: again\n    tool: execute_shell_command\n"
           "    depends_on: [wave]\n    args:\n      command: \"echo again\"\noutput:\n  step: again\n",
}


def velk(*args, cwd):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run([velk_command(), *args], cwd=cwd, env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """A project with one run of `bye` and, after it, two of `hello`; the
    streams' whole ids and the `bye` run's id as `velk runs` shows it."""
    root = tmp_path_factory.mktemp("ids")
    (root / "project.yml").write_text("name: ids\nllm:\n  provider: ollama\n  model: m\n"
                                      "policy:\n  enabled: true\n  allow: [\"echo *\"]\n")
    (root / "pipelines").mkdir()
    for name, text in PIPELINES.items():
        (root / "pipelines" / f"{name}.yml").write_text(text)
    for name in ["bye", "hello", "hello"]:
        r = velk("run", name, cwd=root)
        assert r.returncode == 0, r.stderr
    table = ANSI.sub("", velk("runs", cwd=root).stdout).splitlines()
    shown = {line.split()[1]: line.split()[0] for line in table if line.startswith("  pipeline-")}
    assert "\u2026" in shown["bye"], table
    ids = {}
    for line in velk("runs", "--raw", cwd=root).stdout.splitlines():
        run = __import__("json").loads(line)
        ids.setdefault(run["pipeline"], []).append(run["stream_id"])
    return root, shown["bye"], ids["bye"][0], sorted(ids["hello"])


def observe_selects(root, form):
    """The pipeline of the run `velk observe --run FORM` starts on."""
    t = Term([velk_command(), "observe", "-d", str(root), "--run", form])
    try:
        assert t.read_until(r"Pipeline: \w+"), t.raw
        selected = re.search(r"Pipeline: (\w+)", t.screen()).group(1)
        t.send(b"q")
        assert t.finish() == 0
    finally:
        if t.proc.poll() is None:
            t.proc.kill()
            t.proc.wait()
    return selected


@pytest.mark.parametrize("form", ["shown", "prefix", "ambiguous"])
@pytest.mark.parametrize("command", ["resume --dry-run", "events -s", "verify -s", "observe --run"])
def test_a_run_is_named_as_runs_shows_it_or_by_a_prefix(runs, command, form):
    root, shown, bye, hellos = runs
    given = {"shown": shown, "prefix": "pipeline-bye", "ambiguous": "pipeline-hello-"}[form]
    if form == "ambiguous":
        args = {"resume --dry-run": ["resume", given, "--from-step", "greet", "--dry-run"],
                "events -s": ["events", "-s", given], "verify -s": ["verify", "-s", given],
                "observe --run": ["observe", "--run", given]}[command]
        r = velk(*args, cwd=root)
        # The step streams of each run are not candidates of their own.
        assert (r.returncode, r.stdout, r.stderr) == (
            1, "", f"error: stream '{given}' is ambiguous; it matches: {hellos[0]}, {hellos[1]}\n")
        return
    if command == "resume --dry-run":
        r = velk("resume", given, "--from-step", "wave", "--dry-run", cwd=root)
        assert r.returncode == 0, r.stderr
        assert f"  parent:   {bye}\n" in ANSI.sub("", r.stdout)
    elif command == "events -s":
        r = velk("events", "-s", given, cwd=root)
        assert r.returncode == 0, r.stderr
        assert ANSI.sub("", r.stdout).startswith(f"Stream '{bye}': 15 event(s)\n")
    elif command == "verify -s":
        r = velk("verify", "-s", given, cwd=root)
        assert (r.returncode, r.stdout) == (0, f"Stream '{bye}': 15 event(s) verified, hash chain intact.\n")
    else:
        # The newest run (a `hello`) is selected when --run names nothing.
        assert observe_selects(root, given) == "bye"


def test_an_unknown_id_is_reported_as_before(runs):
    root, _, _, _ = runs
    r = velk("events", "-s", "pipeline-nope", cwd=root)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", f"error: no stream 'pipeline-nope' in the event store at {root}/.velk/events.db; "
               "`velk events` lists its streams\n")
    r = velk("resume", "pipeline-nope", "--from-step", "wave", "--dry-run", cwd=root)
    assert (r.returncode, r.stderr) == (1, "error: parent stream 'pipeline-nope' has no events\n")


# Stream sets whose ids extend one another. Every id without ":step:" is a
# run (of a pipeline named after it); "<run>:step:<id>" is that run's step.
EXTENDING = {
    "plain": ["chat-1a", "chat-1ab"],
    "step": ["chat-1a", "chat-1a:step:greet"],
    "step and plain": ["chat-1a", "chat-1a:step:greet", "chat-1ab"],
    "colon, not a step": ["chat-1a", "chat-1a:stepx"],
}
# (set, form given, the run it names, or the candidates the error lists)
EXTENDING_CASES = [
    ("plain", "chat-1", ["chat-1a", "chat-1ab"]),
    ("plain", "chat-1a", "chat-1a"),
    ("plain", "chat-1ab", "chat-1ab"),
    ("step", "chat-1", "chat-1a"),
    ("step and plain", "chat-1", ["chat-1a", "chat-1ab"]),
    ("step and plain", "chat-1ab", "chat-1ab"),
    ("colon, not a step", "chat-1", ["chat-1a", "chat-1a:stepx"]),
    ("colon, not a step", "chat-1a:", "chat-1a:stepx"),
]


def pipeline_of(stream):
    return re.sub(r"\W", "_", stream)


@pytest.fixture(scope="module")
def extending(tmp_path_factory):
    """One project per stream set, each run's pipeline file beside it."""
    import _velk_core
    roots = {}
    for name, streams in EXTENDING.items():
        root = tmp_path_factory.mktemp("extending")
        (root / "project.yml").write_text("name: ext\nllm:\n  provider: ollama\n  model: m\n")
        (root / "pipelines").mkdir()
        (root / ".velk").mkdir()
        store = _velk_core.EventStore(str(root / ".velk" / "events.db"))
        for stream in streams:
            run, _, step = stream.partition(":step:")
            if not step:
                (root / "pipelines" / f"{pipeline_of(run)}.yml").write_text(
                    f"name: {pipeline_of(run)}\nsteps:\n  - id: greet\n    tool: execute_shell_command\n"
                    "    args:\n      command: \"echo hi\"\n")
                store.append(_velk_core.Event(stream, {"type": "PipelineRequested",
                                                       "data": {"pipeline": pipeline_of(run), "inputs": {}}}, "t"))
            store.append(_velk_core.Event(stream, {"type": "WorkflowNodeStarted",
                                                   "data": {"node_id": "greet", "description": ""}}, "t"))
        del store
        roots[name] = root
    return roots


@pytest.mark.parametrize("command", ["events -s", "verify -s", "resume --dry-run", "observe --run"])
@pytest.mark.parametrize("streams,given,named", EXTENDING_CASES)
def test_only_a_runs_step_streams_fold_into_it(extending, command, streams, given, named):
    root = extending[streams]
    args = {"events -s": ["events", "-s", given], "verify -s": ["verify", "-s", given],
            "resume --dry-run": ["resume", given, "--from-step", "greet", "--dry-run"],
            "observe --run": ["observe", "--run", given]}[command]
    if isinstance(named, list):
        r = velk(*args, cwd=root)
        assert (r.returncode, r.stdout, r.stderr) == (
            1, "", f"error: stream '{given}' is ambiguous; it matches: {', '.join(named)}\n")
        return
    if command == "observe --run":
        assert observe_selects(root, given) == pipeline_of(named)
        return
    r = velk(*args, cwd=root)
    assert r.returncode == 0, r.stderr
    shown = ANSI.sub("", r.stdout)
    if command == "events -s":
        # A run's stream alone: its step's event is in a stream of its own.
        assert shown.startswith(f"Stream '{named}': 2 event(s)\n"), shown
    elif command == "verify -s":
        assert shown == f"Stream '{named}': 2 event(s) verified, hash chain intact.\n"
    else:
        assert f"  parent:   {named}\n" in shown
