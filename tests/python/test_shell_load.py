"""Shell calls under load: many parallel shell steps on a pool of few shells,
many threads of `Runtime.run_pipeline` (one shared runtime, and one per
thread) and several `velk run` processes on one project. Every approved call
runs where it was judged, every run returns with its own output, and no
shell outlives the runs that used it. Sizes come from a seeded generator
(VELK_GEN_SEED); every wait is bounded."""

import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from cli_support import velk_command
from llm_stand_in import LlmStandIn

SEED = int(os.environ.get("VELK_GEN_SEED", "20261217"))
RUN_LIMIT = 180  # seconds any one run (or batch of processes) may take before it counts as hung

ECHO_TOOL = """name: say
description: says a number
parameters:
  type: object
  properties:
    i: {type: string}
implementation:
  kind: shell
  command_template: "echo ${args.i}"
"""


def write_project(root, llm_url, max_sessions, pipelines):
    for d in ("agents", "pipelines", "tools", "output"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "project.yml").write_text(
        "name: load\n"
        f"llm:\n  provider: openai\n  model: m\n  base_url: \"{llm_url}\"\n"
        "policy:\n  enabled: true\n  allow: [\"echo *\", \"pwd\", \"cat *\"]\n"
        "contracts:\n  file_write:\n    allowed_dirs: [\"./output\"]\n"
        f"runtime:\n  shell:\n    max_sessions: {max_sessions}\n")
    (root / "tools" / "say.yml").write_text(ECHO_TOOL)
    (root / "agents" / "worker.yml").write_text(
        "name: worker\nsystem_prompt: You work.\nmax_iterations: 3\ntools: [execute_shell_command, write_file]\n")
    for name, text in pipelines.items():
        (root / "pipelines" / f"{name}.yml").write_text(text)


def level_pipeline(levels, per_level):
    """Tool steps only: each level's steps run in parallel, half through the
    declared shell tool and half through execute_shell_command."""
    steps = []
    for lv in range(levels):
        for k in range(per_level):
            i = f"{lv}-{k}"
            step = {"id": f"s{i}"}
            if k % 2:
                step.update(tool="say", args={"i": i})
            else:
                step.update(tool="execute_shell_command", args={"command": f"echo {i}"})
            if lv:
                step["depends_on"] = [f"s{lv - 1}-0"]
            steps.append(step)
    return json.dumps({"name": "wide", "steps": steps, "output": {"step": "s0-0"}})


def step_outputs(root):
    """The result text of every tool call, by the step stream that made it."""
    db = sqlite3.connect(root / ".velk" / "events.db")
    try:
        rows = db.execute("SELECT stream_id, data FROM events WHERE kind_tag = 'tool_call_completed'").fetchall()
    finally:
        db.close()
    return {s.rsplit(":step:", 1)[1]: json.loads(d)["kind"]["data"]["result"] for s, d in rows}


def shells_of(pid):
    """Process ids of the bash processes whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and comm == "bash":
            out.append(int(entry))
    return out


def never_called(body):
    raise AssertionError("a tool-only pipeline called the model")


@pytest.mark.parametrize("round_", range(3))
def test_parallel_shell_steps_far_more_than_shells_all_run(tmp_path, round_):
    rng = random.Random(SEED * 31 + round_)
    levels, per_level, max_sessions = rng.randint(2, 4), rng.randint(12, 60), rng.randint(1, 4)
    with LlmStandIn(never_called) as llm:
        write_project(tmp_path, llm.base_url, max_sessions, {"wide": level_pipeline(levels, per_level)})
        r = subprocess.run([velk_command(), "run", "wide", "-d", str(tmp_path)], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=RUN_LIMIT)
    what = f"seed {SEED} round {round_}: {levels} levels of {per_level}, max_sessions {max_sessions}"
    assert r.returncode == 0, f"{what}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    outputs = step_outputs(tmp_path)
    expected = {f"s{lv}-{k}": f"{lv}-{k}" for lv in range(levels) for k in range(per_level)}
    assert outputs == expected, what


@pytest.mark.parametrize("round_", range(3))
def test_a_level_wider_than_the_descriptors_allow_waits_for_room(tmp_path, round_):
    """A level needs more shells at once than the process may open
    descriptors for: each call waits for a shell to end or come back
    instead of failing with "Too many open files"."""
    import resource
    rng = random.Random(SEED * 37 + round_)
    nofile, per_level, max_sessions = rng.randint(32, 96), rng.randint(150, 400), rng.randint(1, 4)
    levels = rng.randint(1, 3)

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    with LlmStandIn(never_called) as llm:
        write_project(tmp_path, llm.base_url, max_sessions, {"wide": level_pipeline(levels, per_level)})
        r = subprocess.run([velk_command(), "run", "wide", "-d", str(tmp_path)], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=RUN_LIMIT, preexec_fn=low_limit)
    what = f"seed {SEED} round {round_}: {levels} levels of {per_level}, {nofile} descriptors"
    assert r.returncode == 0, f"{what}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    outputs = step_outputs(tmp_path)
    expected = {f"s{lv}-{k}": f"{lv}-{k}" for lv in range(levels) for k in range(per_level)}
    assert outputs == expected, what


# ---- many runs at once ----

DIAMOND = """name: diamond
inputs:
  - name: tag
steps:
  - id: top
    tool: execute_shell_command
    args: {command: "echo top-${inputs.tag}"}
  - id: left
    agent: worker
    depends_on: [top]
    task: "left ${inputs.tag}"
  - id: right
    tool: say
    depends_on: [top]
    args: {i: "right-${inputs.tag}"}
  - id: middle
    tool: write_file
    depends_on: [top]
    args: {path: "output/${inputs.tag}.txt", content: "${steps.top.output}"}
  - id: bottom
    tool: execute_shell_command
    depends_on: [left, right, middle]
    args: {command: "cat output/${inputs.tag}.txt"}
output:
  step: bottom
"""


def agent_turns(body):
    """The worker's model: one shell call naming its run's tag, then the answer."""
    if body["messages"][-1]["role"] == "tool":
        return "done " + body["messages"][-1]["content"]
    users = [m["content"] for m in body["messages"] if m["role"] == "user"]
    tag = re.search(r"left (\S+)", users[0]).group(1)
    return {"role": "assistant", "content": None, "tool_calls": [{
        "id": f"c-{tag}", "type": "function",
        "function": {"name": "execute_shell_command", "arguments": json.dumps({"command": f"echo agent-{tag}"})}}]}


def check_run(result, tag):
    assert result.success, (tag, {k: v.output for k, v in result.step_results().items()})
    assert result.final_output == f"top-{tag}", tag
    steps = result.step_results()
    assert steps["left"].output == f"done agent-{tag}", tag
    assert steps["right"].output == f"right-{tag}", tag


@pytest.mark.parametrize("shared", [True, False], ids=["one-runtime", "runtime-per-thread"])
def test_many_threads_run_pipelines_at_once(tmp_path, shared):
    from _velk_core import Runtime

    rng = random.Random(SEED + shared)
    threads, per_thread = rng.randint(6, 10), rng.randint(3, 5)
    with LlmStandIn(agent_turns) as llm:
        write_project(tmp_path, llm.base_url, rng.randint(1, 3), {"diamond": DIAMOND})
        one = Runtime.for_project(str(tmp_path), approval="none") if shared else None
        failures, done = [], []

        def work(t):
            rt = one or Runtime.for_project(str(tmp_path), approval="none")
            for k in range(per_thread):
                tag = f"t{t}k{k}"
                try:
                    check_run(rt.run_pipeline("diamond", {"tag": tag}), tag)
                    done.append(tag)
                except Exception as e:  # noqa: BLE001 - every failure is reported below
                    failures.append(f"{tag}: {e!r}")
            del rt

        workers = [threading.Thread(target=work, args=(t,), daemon=True) for t in range(threads)]
        for w in workers:
            w.start()
        deadline = time.monotonic() + RUN_LIMIT
        for w in workers:
            w.join(max(0.0, deadline - time.monotonic()))
        hung = [w for w in workers if w.is_alive()]
        assert not hung, f"seed {SEED}: {len(done)} of {threads * per_thread} runs returned in {RUN_LIMIT}s"
        assert failures == [], f"seed {SEED}: {failures[:5]}"
        assert len(done) == threads * per_thread
        # Each run closed its own shells at its end: none is left behind.
        import gc
        del one
        gc.collect()
        left = shells_of(os.getpid())
        deadline = time.monotonic() + 10
        while left and time.monotonic() < deadline:
            time.sleep(0.05)
            left = shells_of(os.getpid())
        assert left == [], f"seed {SEED}: shells left behind: {left}"


def test_several_velk_processes_on_one_project(tmp_path):
    rng = random.Random(SEED + 7)
    procs, per_proc = rng.randint(3, 5), rng.randint(3, 5)
    with LlmStandIn(agent_turns) as llm:
        write_project(tmp_path, llm.base_url, 2, {"diamond": DIAMOND})
        script = (
            "import json, subprocess, sys\n"
            "cmd, root, tags = json.loads(sys.argv[1])\n"
            "for tag in tags:\n"
            "    r = subprocess.run(cmd + ['run', 'diamond', '-d', root, '-i', 'tag=' + tag],\n"
            "                       capture_output=True, text=True, stdin=subprocess.DEVNULL)\n"
            "    print(tag, r.returncode, r.stdout.replace('\\n', '|'), r.stderr.replace('\\n', '|'), flush=True)\n")
        runners = [subprocess.Popen(
            [sys.executable, "-c", script,
             json.dumps([[velk_command()], str(tmp_path), [f"p{p}k{k}" for k in range(per_proc)]])],
            stdout=subprocess.PIPE, text=True) for p in range(procs)]
        lines = []
        for p in runners:
            out, _ = p.communicate(timeout=RUN_LIMIT)
            lines += out.splitlines()
    assert len(lines) == procs * per_proc, lines
    for line in lines:
        tag, code, out = line.split(" ", 2)
        assert code == "0", f"seed {SEED}: {line}"
        assert f"top-{tag}" in out, line
