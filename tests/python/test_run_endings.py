"""How runs end when they do not complete: a failing model, Ctrl-C and
SIGTERM at the command line (`velk run`, `velk resume`) and Ctrl-C in Python,
missing required inputs; and what `velk run` prints of outside text."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import (HttpFailure, LlmStandIn, calls_then, events_of, last_user_text, tool_call,  # noqa: E402
                          write_project)

from _velk_core import Runtime  # noqa: E402
from cli_support import OutputReceiver, tagged_processes, velk_command  # noqa: E402

ALLOW_ALL = "policy:\n  enabled: true\n  allow: ['*']\n"
INTERRUPTED = [{"pipeline": "flow", "success": False, "final_output": None, "error": "interrupted"}]
SDK_SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "sdk_server.py")
# What a stopped command prints, and its exit status, by signal.
STOPPED_BY = [(signal.SIGINT, 130), (signal.SIGTERM, 143)]

# Level 1 starts the run's shell; level 2 holds the model step and a slow step.
SHELL_THEN_MODEL = """name: flow
steps:
  - id: shell
    tool: execute_shell_command
    args: {command: "echo $$"}
  - id: ask
    agent: assistant
    depends_on: [shell]
    task: "${inputs.q}"
  - id: slow
    agent: assistant
    depends_on: [shell]
    task: "slow"
"""


def clean_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def velk(*args):
    return subprocess.run([velk_command(), *args], capture_output=True, text=True, env=clean_env(), timeout=120,
                          stdin=subprocess.DEVNULL)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(")")[-1].split()[0] != "Z"


def run_kinds(root, stream):
    return [k["type"] for s, k in events_of(root) if s == stream]


def completed(root):
    return [k["data"] for _, k in events_of(root, "PipelineCompleted")]


def fail_or_hold(llm):
    """500 for the "ask" step; the "slow" step's answer is held back."""
    def reply(body):
        if last_user_text(body).startswith("slow"):
            llm.release.wait(60)
            return "late"
        return HttpFailure(500)
    return reply


def test_a_failing_model_ends_the_run_as_failed(tmp_path):
    llm = LlmStandIn(lambda body: fail_or_hold(llm)(body))
    with llm:
        write_project(tmp_path, llm.base_url, {"flow": SHELL_THEN_MODEL}, extra=ALLOW_ALL)
        rt = Runtime.for_project(str(tmp_path), approval="none")
        with pytest.raises(RuntimeError, match=r"^pipeline run failed: \[ask\] LLM call failed: "):
            rt.run_pipeline("flow", {"q": "question"})
        [(stream, _)] = events_of(tmp_path, "PipelineRequested")
        kinds = run_kinds(tmp_path, stream)
        # The held step was asked to stop and awaited: nothing of it follows the end.
        assert kinds[-3:] == ["WorkflowCompleted", "PipelineCompleted", "ShellSessionClosed"]
        assert [k["data"] for s, k in events_of(tmp_path, "WorkflowCompleted")] == [{"success": False}]
        [done] = completed(tmp_path)
        assert done["success"] is False and done["error"].startswith("[ask] LLM call failed: ")
        assert done.get("final_output") is None
        [(_, shell_done)] = events_of(tmp_path, "ShellSessionClosed")
        assert shell_done["data"]["reason"] == "workflow_end"
        shell_pid = [k["data"]["pid"] for _, k in events_of(tmp_path, "ShellSessionStarted")][0]
        assert not alive(shell_pid)

        r = velk("run", "flow", "-i", "q=again", "-d", str(tmp_path))
    assert r.returncode == 1 and "error: [ask] LLM call failed: " in r.stderr
    runs = velk("runs", "--raw", "-d", str(tmp_path)).stdout.splitlines()
    assert [json.loads(run)["status"] for run in runs] == ["FAIL", "FAIL"]


def held_run_project(root, llm, pipeline=None, tag=None):
    """With `tag`, the project also has a tool server carrying that tag."""
    extra = ALLOW_ALL
    if tag:
        server = {"name": "demo", "command": [sys.executable, SDK_SERVER], "env": {"VELK_TEST_TAG": tag},
                  "allow": ["echo"]}
        extra += f"mcp_servers:\n  - {json.dumps(server)}\n"
    write_project(root, llm.base_url, {"flow": pipeline or SHELL_THEN_MODEL}, extra=extra)


def nothing_left(root, tag):
    """No shell session of the store and no tool server of the tag is alive."""
    shells = [k["data"]["pid"] for _, k in events_of(root, "ShellSessionStarted")]
    assert shells and not any(alive(pid) for pid in shells)
    assert tagged_processes(tag) == []


def hold_everything(llm):
    def reply(body):
        llm.release.wait(60)
        return "late"
    return reply


def wait_for_request(llm):
    assert llm.arrived.wait(60), "the run never asked the model"


def stop_while_held(llm, args, sig):
    """Runs `velk ARGS`, sends `sig` once the model was asked; (exit status, stdout, stderr)."""
    proc = subprocess.Popen([velk_command(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=clean_env(), stdin=subprocess.DEVNULL)
    wait_for_request(llm)
    proc.send_signal(sig)
    # Far sooner than the held reply (60 s) would come.
    out, err = proc.communicate(timeout=30)
    assert not llm.release.is_set()
    return proc.returncode, out, err


@pytest.mark.parametrize("sig, status", STOPPED_BY, ids=["ctrl-c", "sigterm"])
def test_a_signal_stops_velk_run(tmp_path, sig, status):
    tag = uuid.uuid4().hex
    llm = LlmStandIn(lambda body: hold_everything(llm)(body))
    with llm:
        held_run_project(tmp_path, llm, tag=tag)
        returncode, out, err = stop_while_held(llm, ["run", "flow", "-i", "q=x", "-d", str(tmp_path)], sig)
    assert (returncode, err) == (status, "error: interrupted\n")
    assert "Final output" not in out and "Traceback" not in out + err
    assert completed(tmp_path) == INTERRUPTED
    assert [k["data"] for _, k in events_of(tmp_path, "McpServerDisconnected")] == [
        {"server": "demo", "reason": "shutdown"}]
    nothing_left(tmp_path, tag)


@pytest.mark.parametrize("sig, status", STOPPED_BY, ids=["ctrl-c", "sigterm"])
def test_a_signal_stops_velk_resume(tmp_path, sig, status):
    tag = uuid.uuid4().hex
    hold = threading.Event()

    def reply(body):
        return hold_everything(llm)(body) if hold.is_set() else "fine"

    llm = LlmStandIn(reply)
    with llm:
        held_run_project(tmp_path, llm, tag=tag)
        assert velk("run", "flow", "-i", "q=x", "-d", str(tmp_path)).returncode == 0
        [(parent, _)] = events_of(tmp_path, "PipelineRequested")
        hold.set()
        llm.arrived.clear()
        # The fork re-runs every step: a new shell, then the held model.
        returncode, out, err = stop_while_held(
            llm, ["resume", parent, "--from-step", "shell", "-d", str(tmp_path)], sig)
    assert (returncode, err) == (status, "error: interrupted\n")
    assert "New stream" not in out
    [(fork, _)] = events_of(tmp_path, "ResumeForked")
    assert [k["data"] for s, k in events_of(tmp_path, "PipelineCompleted") if s == fork] == INTERRUPTED
    assert run_kinds(tmp_path, fork)[-3:] == ["WorkflowCompleted", "PipelineCompleted", "ShellSessionClosed"]
    assert len(events_of(tmp_path, "McpServerDisconnected")) == 2  # the parent's run and the fork
    nothing_left(tmp_path, tag)


def test_ctrl_c_interrupts_a_running_shell_command(tmp_path):
    pipeline = """name: flow
steps:
  - id: sleeper
    tool: execute_shell_command
    args: {command: "echo $$ > shell.pid; sleep 60 & echo $! > sleep.pid; wait"}
"""
    # The command's redirections write into the project: allowed there.
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"flow": pipeline},
                  extra=ALLOW_ALL + f"contracts:\n  file_write:\n    allowed_dirs: ['{tmp_path}']\n")
    proc = subprocess.Popen([velk_command(), "run", "flow", "-d", str(tmp_path)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=clean_env(), stdin=subprocess.DEVNULL,
                            cwd=tmp_path)
    pid_file = tmp_path / "sleep.pid"
    for _ in range(600):
        if pid_file.exists() and pid_file.read_text().strip():
            break
        proc.poll()
        assert proc.returncode is None, proc.communicate()
        __import__("time").sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, err) == (130, "error: interrupted\n")
    assert not alive(int(pid_file.read_text()))
    assert not alive(int((tmp_path / "shell.pid").read_text()))
    assert completed(tmp_path) == INTERRUPTED


def wait_for_file(proc, path):
    for _ in range(1200):
        if path.exists() and path.read_text().strip():
            return
        proc.poll()
        assert proc.returncode is None, proc.communicate()
        __import__("time").sleep(0.05)
    raise AssertionError(f"{path} never appeared")


def test_a_step_stopped_in_a_shell_command_starts_no_further_model_call(tmp_path):
    command = "echo $$ > shell.pid; sleep 60 & echo $! > sleep.pid; wait"
    llm = LlmStandIn(calls_then([tool_call("c1", "execute_shell_command", {"command": command})]))
    with llm:
        write_project(tmp_path, llm.base_url,
                      {"flow": "name: flow\nsteps:\n  - id: s\n    agent: worker\n    task: go\n"},
                      agents={"worker": "name: worker\ntools: [execute_shell_command]\n"},
                      extra=ALLOW_ALL + f"contracts:\n  file_write:\n    allowed_dirs: ['{tmp_path}']\n")
        proc = subprocess.Popen([velk_command(), "run", "flow", "-d", str(tmp_path)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=clean_env(), stdin=subprocess.DEVNULL,
                                cwd=tmp_path)
        wait_for_file(proc, tmp_path / "sleep.pid")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert (proc.returncode, err) == (143, "error: interrupted\n")
    assert len(llm.requests) == 1
    assert completed(tmp_path) == INTERRUPTED
    everything = events_of(tmp_path)
    [(run, _)] = [(s, k) for s, k in everything if k["type"] == "PipelineRequested"]
    step = [k for s, k in everything if s == run + ":step:s"]
    # The step's stream ends with the call the stop cut short.
    assert [k["type"] for k in step] == ["LlmCallStarted", "LlmCallCompleted", "ToolCallRequested",
                                        "ToolCallCompleted"]
    assert step[-1]["data"]["is_error"] is True
    # Nothing of the run comes after its end events.
    mine = [(s, k["type"]) for s, k in everything if s == run or s.startswith(run + ":")]
    end = mine.index((run, "WorkflowCompleted"))
    assert mine[end:] == [(run, "WorkflowCompleted"), (run, "PipelineCompleted"), (run, "ShellSessionClosed")]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_a_signal_after_the_run_ended_leaves_its_exit_status_alone(tmp_path, sig):
    # The output holds the shut-down on the run's PipelineCompleted: the
    # signal comes after the run ended and before the command does.
    release = threading.Event()
    receiver = OutputReceiver("hanging", release, guard=60)
    try:
        with LlmStandIn(lambda body: "fine") as llm:
            write_project(tmp_path, llm.base_url,
                          {"one": "name: one\nsteps:\n  - id: s\n    agent: assistant\n    task: t\n"},
                          extra=f"outputs:\n  - {{type: http_post, name: hook, url: '{receiver.url}', "
                                f"on: [PipelineCompleted]}}\n")
            proc = subprocess.Popen([velk_command(), "run", "one", "-d", str(tmp_path)], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=clean_env(), stdin=subprocess.DEVNULL)
            assert receiver.arrived.wait(60), proc.communicate()
            proc.send_signal(sig)
            release.set()
            out, err = proc.communicate(timeout=60)
    finally:
        release.set()
        receiver.close()
    assert (proc.returncode, err) == (0, ""), out
    assert out.endswith("Pipeline completed successfully.\n\nFinal output:\nfine\n")
    assert [k["success"] for k in completed(tmp_path)] == [True]


PYTHON_CTRL_C = textwrap.dedent("""
    import os, signal, sys, threading, time
    from _velk_core import Runtime

    root, asked = sys.argv[1], sys.argv[2]
    rt = Runtime.for_project(root, approval="none")

    def press_ctrl_c():
        # Once the model was asked (the stand-in leaves a file), Ctrl-C.
        while not os.path.exists(asked):
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=press_ctrl_c, daemon=True).start()
    try:
        rt.run_pipeline("flow", {"q": "x"})
        print("no interrupt")
    except KeyboardInterrupt:
        print("first interrupt")
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
        print("no second interrupt")
    except KeyboardInterrupt:
        print("second interrupt")
""")


def test_ctrl_c_in_python_raises_keyboard_interrupt_after_a_clean_stop(tmp_path):
    asked = tmp_path / "asked"

    def reply(body):
        asked.write_text("yes")
        return hold_everything(llm)(body)

    llm = LlmStandIn(reply)
    with llm:
        held_run_project(tmp_path, llm)
        script = tmp_path / "main.py"
        script.write_text(PYTHON_CTRL_C)
        r = subprocess.run([sys.executable, str(script), str(tmp_path), str(asked)],
                           capture_output=True, text=True, env=clean_env(), timeout=60)
        assert not llm.release.is_set()
    assert r.stdout.endswith("Level 2 (parallel): ask, slow\nfirst interrupt\nsecond interrupt\n"), r.stderr
    assert completed(tmp_path) == INTERRUPTED


HOST_THREAD_THEN_CLI_MAIN = textwrap.dedent("""
    import sys, threading, time
    import _velk_core

    # A thread of the host's own, started before the command: it does not
    # block the stop signals, so the kernel may hand them to it.
    threading.Thread(target=lambda: time.sleep(3600), daemon=True).start()
    _velk_core.cli_main(["velk", "run", "flow", "-i", "q=x", "-d", sys.argv[1]])
""")


def test_sigterm_stops_cli_main_in_a_host_with_a_thread_of_its_own(tmp_path):
    llm = LlmStandIn(lambda body: hold_everything(llm)(body))
    with llm:
        held_run_project(tmp_path, llm)
        script = tmp_path / "host.py"
        script.write_text(HOST_THREAD_THEN_CLI_MAIN)
        proc = subprocess.Popen([sys.executable, str(script), str(tmp_path)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=clean_env(), stdin=subprocess.DEVNULL)
        wait_for_request(llm)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        assert not llm.release.is_set()
    assert (proc.returncode, err) == (143, "error: interrupted\n"), out
    assert completed(tmp_path) == INTERRUPTED


def test_final_output_is_printed_with_controls_escaped(tmp_path):
    with LlmStandIn(lambda body: "line one\n\tred \x1b[31mtext\x07 end") as llm:
        write_project(tmp_path, llm.base_url,
                      {"one": "name: one\nsteps:\n  - id: s\n    agent: assistant\n    task: t\n"})
        r = velk("run", "one", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Final output:\nline one\n\tred \\x1b[31mtext\\x07 end\n")
    assert "\x1b" not in r.stdout and "\x07" not in r.stdout


MISSING = """name: needs
inputs:
  - name: word
    required: true
  - name: extra
  - name: other
    required: true
steps:
  - id: s
    agent: assistant
    task: "${inputs.word} ${inputs.other}"
"""


def test_missing_required_inputs_fail_before_anything_is_written(tmp_path):
    with LlmStandIn(lambda body: "never") as llm:
        write_project(tmp_path, llm.base_url, {"needs": MISSING})
        r = velk("run", "needs", "-i", "extra=1", "-d", str(tmp_path))
        assert r.returncode == 1
        assert r.stderr == ("error: missing required input 'word' for pipeline 'needs'; "
                            "missing required input 'other' for pipeline 'needs'\n")
        assert not (tmp_path / ".velk" / "events.db").exists()
        rt = Runtime.for_project(str(tmp_path), approval="none")
        with pytest.raises(RuntimeError, match=r"^pipeline run failed: missing required input 'other' for "
                                               r"pipeline 'needs'$"):
            rt.run_pipeline("needs", {"word": ""})
        assert rt.store().read_all(0, 10) == []
        # An input a task names but the pipeline does not declare is needed too.
        (tmp_path / "pipelines" / "loose.yml").write_text(
            "name: loose\nsteps:\n  - id: s\n    agent: assistant\n    task: \"${inputs.topic}\"\n")
        rt = Runtime.for_project(str(tmp_path), approval="none")
        with pytest.raises(RuntimeError, match=r"^pipeline run failed: missing required input 'topic' for "
                                               r"pipeline 'loose'$"):
            rt.run_pipeline("loose", {})
        assert rt.store().read_all(0, 10) == []
        assert llm.requests == []
        assert rt.run_pipeline("needs", {"word": "a", "other": "b"}).success
    assert llm.requests != []


HOST_AFTER_CLI_MAIN = textwrap.dedent("""
    import os, signal, sys, time
    import _velk_core

    class Terminated(Exception):
        pass

    def on_term(signum, frame):
        raise Terminated()

    def state():
        return (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM),
                signal.pthread_sigmask(signal.SIG_BLOCK, []))

    signal.signal(signal.SIGTERM, on_term)
    before = state()
    _velk_core.cli_main(["velk", "run", "one", "-d", sys.argv[1]])
    after = state()
    print("same" if before == after else f"changed {before} {after}")
    for sig, caught in ((signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, Terminated)):
        try:
            os.kill(os.getpid(), sig)
            time.sleep(30)
        except caught:
            print(sig.name, "still works")
""")


def test_cli_main_gives_the_host_its_signal_handling_back(tmp_path):
    with LlmStandIn(lambda body: "fine") as llm:
        write_project(tmp_path, llm.base_url,
                      {"one": "name: one\nsteps:\n  - id: s\n    agent: assistant\n    task: t\n"})
        script = tmp_path / "host.py"
        script.write_text(HOST_AFTER_CLI_MAIN)
        r = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True,
                           env=clean_env(), timeout=60)
    assert r.stdout.endswith("Final output:\nfine\nsame\nSIGINT still works\nSIGTERM still works\n"), \
        r.stdout + r.stderr
