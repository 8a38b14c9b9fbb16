"""Each agent step keeps its own shell across its calls while steps of its
level run beside it: a level far wider than `max_sessions`, in one `velk run`
and in several at once on one project. What a step's command leaves (its
directory, its variables) is there for its next command, and a step whose
shell ended is told so with its next command, whatever runs beside it.
Sizes come from a seeded generator (VELK_GEN_SEED); every wait is bounded."""

import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import time

import pytest

from cli_support import velk_command
from llm_stand_in import LlmStandIn

SEED = int(os.environ.get("VELK_GEN_SEED", "20261217"))
RUN_LIMIT = 180  # seconds a run may take before it counts as hung
NOTICE = "the shell ended; this call runs in a new one, in {}"


def write_project(root, llm_url, max_sessions, width):
    for d in ("agents", "pipelines", "tools", "output"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "project.yml").write_text(
        "name: steps\n"
        f"llm:\n  provider: openai\n  model: m\n  base_url: \"{llm_url}\"\n"
        "policy:\n  enabled: true\n"
        "  allow: [\"mkdir *\", \"cd *\", \"export *\", \"printenv *\", \"pwd\", \"exit *\"]\n"
        "contracts:\n  file_write:\n    allowed_dirs: [\"./output\"]\n"
        f"runtime:\n  shell:\n    max_sessions: {max_sessions}\n")
    (root / "agents" / "worker.yml").write_text(
        "name: worker\nsystem_prompt: You work.\nmax_iterations: 4\ntools: [execute_shell_command]\n")
    steps = [{"id": f"a{k}", "agent": "worker", "task": f"work as ${{inputs.tag}}-{k}"} for k in range(width)]
    (root / "pipelines" / "wide.yml").write_text(json.dumps({"name": "wide", "inputs": [{"name": "tag"}],
                                                            "steps": steps}))


def exits(name):
    """Whether the agent named `name` ends its shell with its first command."""
    return int(name.rsplit("-", 1)[1]) % 5 == 3


def agent_turns(root):
    """The agents' model. First call: make and enter its own folder and set V
    (or exit the shell); second call: print V and where it stands; then
    answer. (A step that starts after another ended may take the run's
    shell where that one left it: the folder is named from the root.)"""
    def reply(body):
        name = re.search(r"work as (\S+)", body["messages"][1]["content"]).group(1)
        done = sum(1 for m in body["messages"] if m["role"] == "tool")
        if done == 2:
            return "done"
        if done == 0:
            place = f"{root}/output/d_{name}"
            command = "exit 3" if exits(name) else f"mkdir -p {place} && cd {place} && export V={name}"
        else:
            command = "printenv V; pwd"
        return {"role": "assistant", "content": None, "tool_calls": [{
            "id": f"c{done}", "type": "function",
            "function": {"name": "execute_shell_command", "arguments": json.dumps({"command": command})}}]}
    return reply


def results_by_step(root):
    """The result texts of each step's tool calls, in order, by step id."""
    db = sqlite3.connect(root / ".velk" / "events.db")
    try:
        rows = db.execute("SELECT stream_id, data FROM events WHERE kind_tag = 'tool_call_completed' "
                          "ORDER BY global_position").fetchall()
    except sqlite3.OperationalError:
        rows = db.execute("SELECT stream_id, data FROM events WHERE kind_tag = 'tool_call_completed' "
                          "ORDER BY rowid").fetchall()
    finally:
        db.close()
    out = {}
    for stream, data in rows:
        out.setdefault(stream, []).append(json.loads(data)["kind"]["data"]["result"])
    return out


def check_steps(root, width, what):
    """Every step saw its own folder and variable, or, having exited its
    shell, was told so with its next command; no other step was told."""
    real_root = os.path.realpath(root)
    by_stream = results_by_step(root)
    assert len(by_stream) == width, (what, sorted(by_stream))
    notices = 0
    for stream, results in by_stream.items():
        step = int(stream.rsplit(":step:a", 1)[1])
        assert len(results) == 2, (what, stream, results)
        if exits(f"x-{step}"):
            assert results[0].startswith("[tool error] shell session error"), (what, stream, results)
            assert results[1] == NOTICE.format(real_root) + "\n" + real_root, (what, stream, results)
            notices += 1
        else:
            name, place = results[1].split("\n")
            assert name.endswith(f"-{step}") and place == os.path.join(real_root, "output", f"d_{name}"), \
                (what, stream, results)
    return notices


@pytest.mark.parametrize("round_", range(2))
def test_each_step_of_a_wide_level_keeps_its_own_shell(tmp_path, round_):
    rng = random.Random(SEED * 41 + round_)
    width, max_sessions = rng.randint(12, 40), rng.randint(1, 4)
    with LlmStandIn(agent_turns(tmp_path)) as llm:
        write_project(tmp_path, llm.base_url, max_sessions, width)
        r = subprocess.run([velk_command(), "run", "wide", "-d", str(tmp_path), "-i", "tag=r"],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=RUN_LIMIT)
    what = f"seed {SEED} round {round_}: {width} agents, max_sessions {max_sessions}"
    assert r.returncode == 0, f"{what}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    assert check_steps(tmp_path, width, what) == sum(1 for k in range(width) if exits(f"x-{k}"))


def test_several_processes_of_wide_levels_on_one_project(tmp_path):
    rng = random.Random(SEED * 43)
    procs, width, max_sessions = rng.randint(3, 5), rng.randint(8, 20), rng.randint(1, 3)
    with LlmStandIn(agent_turns(tmp_path)) as llm:
        write_project(tmp_path, llm.base_url, max_sessions, width)
        runs = [subprocess.Popen([velk_command(), "run", "wide", "-d", str(tmp_path), "-i", f"tag=p{p}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 stdin=subprocess.DEVNULL) for p in range(procs)]
        outs = [p.communicate(timeout=RUN_LIMIT) for p in runs]
    what = f"seed {SEED}: {procs} processes of {width} agents, max_sessions {max_sessions}"
    for p, (out, err) in zip(runs, outs):
        assert p.returncode == 0, f"{what}\n{out[-2000:]}\n{err[-2000:]}"
    # Each exit's step, and only it, was told.
    assert check_steps(tmp_path, procs * width, what) == procs * sum(1 for k in range(width) if exits(f"x-{k}"))


def test_a_killed_run_ends_its_shells_and_their_commands(tmp_path):
    """`kill -9` of `velk run` while a command runs: the shell's process
    group (the shell and the command) ends with it."""
    (tmp_path / "tools").mkdir()
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "output").mkdir()
    (tmp_path / "project.yml").write_text(
        "name: k\nllm:\n  provider: openai\n  model: m\n  base_url: \"http://127.0.0.1:9/v1\"\n"
        "policy:\n  enabled: true\n  allow: [\"echo *\", \"sleep *\", \"wait\"]\ncontracts:\n  file_write:\n    allowed_dirs: [\"./output\"]\n")
    (tmp_path / "tools" / "long.yml").write_text(
        "name: long\ndescription: runs long\nparameters: {type: object}\n"
        "implementation:\n  kind: shell\n  timeout_secs: 600\n"
        "  command_template: \"echo $$ > output/shell.pid; sleep 300 & echo $! > output/cmd.pid; wait\"\n")
    (tmp_path / "pipelines" / "p.yml").write_text("name: p\nsteps:\n  - id: s\n    tool: long\n    args: {}\n")
    run = subprocess.Popen([velk_command(), "run", "p", "-d", str(tmp_path)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        pids = []
        while time.monotonic() < deadline:
            texts = [(tmp_path / "output" / f).read_text() if (tmp_path / "output" / f).exists() else ""
                     for f in ("shell.pid", "cmd.pid")]
            if all(t.endswith("\n") for t in texts):
                pids = [int(t) for t in texts]
                break
            time.sleep(0.05)
        assert pids, "the command never started"
        run.send_signal(signal.SIGKILL)
        run.wait(timeout=30)
        deadline = time.monotonic() + 20
        alive = pids
        while alive and time.monotonic() < deadline:
            time.sleep(0.05)
            alive = [p for p in pids if _alive(p)]
        assert alive == [], f"still running after the run was killed: {alive}"
    finally:
        if run.poll() is None:
            run.kill()
        for f in ("shell.pid", "cmd.pid"):
            try:
                os.kill(int((tmp_path / "output" / f).read_text()), signal.SIGKILL)
            except (OSError, ValueError):
                pass


def _alive(pid):
    """Whether `pid` runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_level_wider_than_the_descriptor_limit_names_the_limit(tmp_path):
    """A level of agents needing more descriptors at once than `ulimit -n`
    allows: the run's error names the limit, not a server it could not reach."""
    import resource
    nofile = 48

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    turns = agent_turns(tmp_path)

    def slow_turns(body):
        time.sleep(0.5)  # so that the steps' connections are open at once
        return turns(body)

    with LlmStandIn(slow_turns) as llm:
        write_project(tmp_path, llm.base_url, 2, 80)
        r = subprocess.run([velk_command(), "run", "wide", "-d", str(tmp_path), "-i", "tag=w"],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=RUN_LIMIT,
                           preexec_fn=low_limit)
    assert r.returncode != 0, r.stdout[-2000:]
    assert f"limit of {nofile} (ulimit -n)" in r.stderr + r.stdout, r.stderr[-3000:]
    assert "couldn't connect" not in r.stderr, r.stderr[-3000:]
