"""`velk observe` driven in tmux (and one pseudo-terminal): the fork of a run
from a graph node against a stand-in LLM endpoint, and the terminal browser's
sound behaviour: stored pipeline names never lead out of pipelines/, fatal
signals give the terminal back, a split arrow key is one key, and 80x24 lays
out whole."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, last_user_text, write_project  # noqa: E402
from cli_support import project_with_all_kinds, velk_command  # noqa: E402
from test_cli_observe import Term  # noqa: E402
from test_cli_resume import DIAMOND  # noqa: E402

import _velk_core  # noqa: E402

# Without tmux these tests are skipped on a developer's machine; under CI its
# absence fails them instead (scripts/install-deps installs it), so that a
# green CI run has always driven the terminal browser.
pytestmark = pytest.mark.skipif(shutil.which("tmux") is None and not os.environ.get("CI"),
                                reason="tmux is not installed")


def clean_env():
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("TMUX")}
    env["TZ"] = "UTC"
    return env


class Tmux:
    """One tmux server of its own (a private socket) with one session running `command`."""

    def __init__(self, command, cols=140, rows=40, cwd=None):
        self.socket = f"velk-test-{uuid.uuid4().hex[:12]}"
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows),
                  "-c", str(cwd or os.getcwd()), command)
        self.socket_path = pathlib.Path(self.display("#{socket_path}"))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True,
                              env=clean_env(), timeout=30, check=True).stdout

    def screen(self):
        try:
            return self.tmux("capture-pane", "-p", "-t", "t")
        except subprocess.CalledProcessError:  # the session has ended
            return ""

    @staticmethod
    def _until(condition, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.1)
        return False

    def ended(self, timeout=10):
        return self._until(lambda: subprocess.run(["tmux", "-L", self.socket, "has-session", "-t", "t"],
                                                  capture_output=True, env=clean_env(),
                                                  timeout=30).returncode != 0, timeout)

    def wait_for(self, pattern, timeout=20):
        return self._until(lambda: re.search(pattern, self.screen()), timeout)

    def wait_gone(self, pattern, timeout=20):
        return self._until(lambda: not re.search(pattern, self.screen()), timeout)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def display(self, fmt):
        return self.tmux("display-message", "-p", "-t", "t", fmt).strip()

    def pane_pid(self):
        return int(self.display("#{pane_pid}"))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=30)
        self.socket_path.unlink(missing_ok=True)


@pytest.fixture
def tmux_sessions():
    if shutil.which("tmux") is None:
        pytest.fail("tmux is not installed (scripts/install-deps installs it)")
    opened = []

    def start(*args, **kwargs):
        t = Tmux(*args, **kwargs)
        opened.append(t)
        return t

    yield start
    for t in opened:
        t.close()


def observe_command(root, *extra):
    return " ".join([f"env TZ=UTC {velk_command()} observe -d {root}", *extra])


class Model:
    def __init__(self):
        self.delay = 0.0

    def __call__(self, body):
        time.sleep(self.delay)
        step = re.search(r"TASK-([A-Z])", last_user_text(body)).group(1).lower()
        return f"out-{step}"


def run_diamond(root, base_url):
    write_project(root, base_url, {"diamond": DIAMOND})
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    r = subprocess.run([velk_command(), "run", "diamond", "-i", "topic=x", "-d", str(root)], capture_output=True,
                       text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    return _velk_core.EventStore(str(root / ".velk" / "events.db"))


def test_fork_from_a_graph_node(tmp_path, tmux_sessions):
    model = Model()
    with LlmStandIn(model) as llm:
        store = run_diamond(tmp_path, llm.base_url)
        parent = store.read_all(0, 1)[0].stream_id
        t = tmux_sessions(observe_command(tmp_path))
        assert t.wait_for(r"Runs \(1\)"), t.screen()
        assert t.wait_for(r"Pipeline: diamond")
        t.keys("Tab", "Down", "Down")  # graph pane, node c
        assert t.wait_for(r"node: c")
        t.keys("R")
        assert t.wait_for(r"from step c\?"), t.screen()
        # The run's id as `velk runs` shows it (shortened in the middle).
        shown = subprocess.run([velk_command(), "runs", "-d", str(tmp_path)], capture_output=True, text=True,
                               timeout=30).stdout
        shown = re.search(r"\n  (pipeline-\S+)", re.sub(r"\x1b\[[0-9;]*m", "", shown)).group(1)
        assert "\u2026" in shown and f"Fork {shown}" in t.screen(), (shown, t.screen())
        assert "No approval handler is attached" in t.screen()
        assert "[Enter] confirm   [Esc] cancel" in t.screen()
        model.delay = 1.5  # long enough for the live log to show the new run
        llm.requests.clear()
        t.keys("Enter")
        assert t.wait_for(r"Fork-resume — running"), t.screen()
        assert t.wait_for(r"— live log —"), t.screen()
        assert re.search(r"resume_forked|ResumeForked|from pipeline-diamond", t.screen(), re.I), t.screen()
        assert t.wait_for(r"Fork-resume — done", timeout=30), t.screen()
        screen = t.screen()
        assert "Forked to new stream." in screen and "[Enter] open new run   [Esc] dismiss" in screen
        t.keys("Enter")
        assert t.wait_for(r"Runs \(2\)"), t.screen()
        assert t.wait_for(r"↩ from pipeline-d…\S{12}:c"), t.screen()
        t.keys("q")
        assert t.ended()

    runs = {e.stream_id for e in store.read_all(0, 1000) if ":step:" not in e.stream_id}
    (new,) = runs - {parent}
    events = store.read_stream(new, 1)
    assert [e.kind["type"] for e in events[:3]] == ["PipelineRequested", "ResumeForked", "WorkflowStarted"]
    assert events[1].kind["data"]["parent_stream_id"] == parent and events[1].kind["data"]["fork_at_step"] == "c"
    assert events[-1].kind == {"type": "PipelineCompleted", "data": {
        "pipeline": "diamond", "success": True, "final_output": "out-d", "error": None}}
    # Only c and d were asked again, with a's recorded output in c's context.
    asked = [last_user_text(b) for b in llm.requests]
    assert len(asked) == 2 and "## Output from step 'a':\nout-a\n" in asked[0]


def test_a_fork_whose_project_no_longer_loads_fails_in_the_popup(tmp_path, tmux_sessions):
    with LlmStandIn(Model()) as llm:
        run_diamond(tmp_path, llm.base_url)
    t = tmux_sessions(observe_command(tmp_path))
    assert t.wait_for(r"Runs \(1\)")
    (tmp_path / "agents" / "assistant.yml").write_text("name: [unclosed\n")
    t.keys("Tab", "R")
    assert t.wait_for(r"from step a\?")
    t.keys("Enter")
    assert t.wait_for(r"Fork-resume — failed"), t.screen()
    assert "failed to load project: " in t.screen()
    t.keys("Escape")
    assert t.wait_gone(r"Fork-resume"), t.screen()
    assert "q quit" in t.screen()


def plant_run(root, stream_id, pipeline, nodes):
    (root / ".velk").mkdir(parents=True, exist_ok=True)
    store = _velk_core.EventStore(str(root / ".velk" / "events.db"))
    store.append(_velk_core.Event(stream_id, {"type": "PipelineRequested",
                                              "data": {"pipeline": pipeline, "inputs": {}}}, "engine"))
    for node in nodes:
        store.append(_velk_core.Event(stream_id, {"type": "WorkflowNodeStarted",
                                                  "data": {"node_id": node, "description": ""}}, "engine"))


def test_a_stored_pipeline_name_never_leads_out_of_pipelines(tmp_path, tmux_sessions):
    root = tmp_path / "proj"
    (root / "pipelines").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "evil.yml").write_text(
        "name: evil\nsteps:\n  - id: EVILSTEP\n    agent: x\n    task: t\n")
    plant_run(root, "run-evil", "../../outside/evil", ["first", "second"])
    t = tmux_sessions(observe_command(root))
    assert t.wait_for(r"Runs \(1\)")
    assert t.wait_for(r"pipeline config not loadable:"), t.screen()
    # The graph pane is narrow: the message wraps, the graph comes from the events.
    text = re.sub(r"\s*│\s*", "", "".join(line[39:84] for line in t.screen().splitlines()))
    assert "invalid pipeline name" in text, t.screen()
    assert "EVILSTEP" not in t.screen()
    assert "node: first" in t.screen()


def child_of(pid):
    for _ in range(100):
        try:
            kids = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        except FileNotFoundError:
            kids = []
        if kids:
            return int(kids[0])
        time.sleep(0.05)
    raise AssertionError("no child process")


@pytest.mark.parametrize("sig, status", [(signal.SIGABRT, 134), (signal.SIGSEGV, 139)])
def test_fatal_signal_gives_the_terminal_back(tmp_path, tmux_sessions, sig, status):
    project_with_all_kinds(tmp_path)
    script = (f"ulimit -c 0; stty -a > {tmp_path}/before; {observe_command(tmp_path)}; "
              f"echo status=$? > {tmp_path}/status; stty -a > {tmp_path}/after; echo shell-is-back; exec sleep 60")
    t = tmux_sessions(f"sh -c '{script}'")
    assert t.wait_for(r"Runs \(3\)"), t.screen()
    assert t.display("#{alternate_on} #{cursor_flag}") == "1 0"  # full screen, cursor hidden
    os.kill(child_of(t.pane_pid()), sig)
    # Shown once both files are written, and after whatever the program wrote last.
    assert t.wait_for(r"shell-is-back"), t.screen()
    assert (tmp_path / "status").read_text() == f"status={status}\n"  # the signal still ends it
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()
    assert t.display("#{alternate_on} #{cursor_flag}") == "0 1"


@pytest.fixture
def fixture_store(tmp_path):
    return project_with_all_kinds(tmp_path)


def until(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")


def send_split(t, first, rest):
    """Sends `first`, and `rest` as soon as the program has read `first` on its own."""
    os.kill(t.proc.pid, signal.SIGSTOP)  # so that `first` is seen arriving, then read
    until(lambda: pathlib.Path(f"/proc/{t.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T",
          "the program to stop")
    t.send(first)
    until(lambda: t.unread_input() == len(first), "the bytes to arrive")
    os.kill(t.proc.pid, signal.SIGCONT)
    until(lambda: t.unread_input() == 0, "the program to read them")
    t.send(rest)


def test_an_arrow_key_split_over_two_reads_is_one_key(fixture_store):
    t = Term([velk_command(), "observe", "-d", str(fixture_store), "-r", "run-a"])
    assert t.read_until(r"Events \(22\)"), t.raw
    # ESC read alone, the rest of the sequence within the wait for it: still Up, not Esc.
    send_split(t, b"\x1b", b"[A")
    assert t.read_until(r"Events \((?!22\))\d+\)"), t.screen()
    assert t.proc.poll() is None
    send_split(t, b"\x1bO", b"B")  # the application-mode Down, split after ESC O
    assert t.read_until(r"Events \(22\)"), t.screen()
    assert t.proc.poll() is None
    # A lone ESC is Esc once nothing follows it.
    t.send(b"\x1b")
    assert t.finish() == 0


def test_eighty_by_twenty_four(tmp_path, tmux_sessions):
    with LlmStandIn(Model()) as llm:
        run_diamond(tmp_path, llm.base_url)
    t = tmux_sessions(observe_command(tmp_path), cols=80, rows=24)
    assert t.wait_for(r"Runs \(1\)")
    t.keys("Tab")
    assert t.wait_for(r"▸")
    screen = t.screen().splitlines()
    assert len(screen) == 24
    graph = [line[23:46] for line in screen[1:22]]
    boxes = [g for g in graph if g.strip()]
    assert boxes[0].startswith("╭─ Level 1 ") and boxes[0].endswith("╮"), graph
    for g in graph:  # every box line whole in the pane: corners at both ends
        if "╭" in g or "╰" in g:
            assert g[0] in "╭╰" and g[-1] in "╮╯", graph
        assert g.strip() not in ("╮", "╯"), graph  # no corner alone on a row
    assert any(g.startswith("╭─ Level 2 (parallel) ╮") for g in graph), graph
    # The help bar keeps whole items only.
    assert screen[-1].rstrip() == "q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f follow=off  R fork-resume"
    # The popup shows its whole question with its footer.
    t.keys("R")
    assert t.wait_for(r"Fork-resume")
    assert "[Enter] confirm   [Esc] cancel" in t.screen(), t.screen()
    assert "RequiresHumanApproval will be denied (fail-closed)." in t.screen()
    t.keys("Escape")
