"""Which tools an agent may call, tools configured to need a person, and
agents that list the project's Python tools."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, calls_then, events_of, tool_call, write_project  # noqa: E402

from _velk_core import Runtime  # noqa: E402

NOT_OFFERED = "[tool error] tool '{}' is not available to this agent"

ONE_STEP = """name: go
steps:
  - id: work
    agent: {agent}
    task: do it
"""

MARK_TOOL = '''
import pathlib

def mark(name: str):
    """Writes a marker file."""
    pathlib.Path(__file__).parent.parent.joinpath(name).write_text("x")
    return "marked " + name
mark._velk_tool = True
'''


def velk(*args, input=None):
    beside = pathlib.Path(sys.executable).with_name("velk")
    command = str(beside) if beside.exists() else shutil.which("velk")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run([command, *args], capture_output=True, text=True, env=env, timeout=120,
                          input=input, stdin=None if input is not None else subprocess.DEVNULL)


def completed_results(root):
    return {k["data"]["call_id"]: (k["data"]["result"], k["data"]["is_error"])
            for _, k in events_of(root, "ToolCallCompleted")}


def test_agent_runs_only_the_tools_it_was_offered(tmp_path):
    calls = [
        tool_call("c1", "read_file", {"path": "in.txt"}),
        tool_call("c2", "write_file", {"path": "written.txt", "content": "x"}),
        tool_call("c3", "execute_shell_command", {"command": "touch shell_ran"}),
        tool_call("c4", "mark", {"name": "python_ran"}),
        tool_call("c5", "mcp__fs__write", {"path": "mcp_ran"}),
        tool_call("c6", "read_memory", {"key": "k"}),
    ]
    with LlmStandIn(calls_then(calls)) as llm:
        write_project(tmp_path, llm.base_url, {"go": ONE_STEP.format(agent="reader")},
                      agents={"reader": "name: reader\ntools: [read_file]\n"},
                      extra="policy:\n  enabled: true\n  allow: ['*']\ncontracts:\n  file_write:\n"
                            "    allowed_dirs: ['/']\n")
        (tmp_path / "tools" / "marks.py").write_text(MARK_TOOL)
        (tmp_path / "in.txt").write_text("input text")
        result = Runtime.for_project(str(tmp_path), approval="none").run_pipeline("go")
    assert result.success
    # Only what was offered is described to the model.
    assert [t["function"]["name"] for t in llm.requests[0]["tools"]] == ["read_file"]
    results = completed_results(tmp_path)
    assert results["c1"] == ("input text", False)
    assert results["c6"] == ("[memory key 'k' not found]", False)
    for call_id, name in [("c2", "write_file"), ("c3", "execute_shell_command"), ("c4", "mark"),
                          ("c5", "mcp__fs__write")]:
        assert results[call_id] == (NOT_OFFERED.format(name), True)
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith(".")) == \
        ["agents", "in.txt", "pipelines", "project.yml", "tools"]
    # Refused calls are never judged; the model sees each refusal.
    assert len(events_of(tmp_path, "IntentionEmitted")) == 2
    seen = [m["content"] for m in llm.requests[1]["messages"] if m["role"] == "tool"]
    assert NOT_OFFERED.format("write_file") in seen and "input text" in seen


# ---- requires_approval -----------------------------------------------------

GREET_TOOL = """name: greet
description: Says hello
parameters: {type: object, properties: {}}
requires_approval: true
implementation:
  kind: shell
  command_template: echo RAN
"""

STEPS = """name: go
steps:
  - id: call
    tool: {tool}
    args: {args}
"""


def approval_project(root, policy):
    write_project(root, "http://127.0.0.1:9/v1",
                  {"shell": STEPS.format(tool="greet", args="{}"),
                   "python": STEPS.format(tool="mark", args="{name: python_ran}").replace("name: go", "name: py")},
                  extra=f"policy:\n  enabled: true\n  {policy}\n")
    (root / "tools" / "greet.yml").write_text(GREET_TOOL)
    (root / "tools" / "marks.py").write_text(MARK_TOOL + "mark._velk_tool_requires_approval = True\n")


@pytest.mark.parametrize("pipeline, answer, result", [
    ("go", "n\n", "[rejected by human]"),
    ("go", "y\n", "RAN"),
    ("py", "n\n", "[rejected by human]"),
    ("py", "y\n", "marked python_ran"),
])
def test_flagged_tools_ask_the_terminal(tmp_path, pipeline, answer, result):
    approval_project(tmp_path, 'allow: ["echo *"]')
    r = velk("run", pipeline, "--approval", "terminal", "-d", str(tmp_path), input=answer)
    tool, args = ("greet", "{}") if pipeline == "go" else ("mark", '{"name":"python_ran"}')
    # The person sees the call they decide on.
    assert f"  Tool '{tool}' requires approval\n  reason: {tool} {args}\n  approve? [y/N]: " in r.stdout
    assert [k["data"]["result"] for _, k in events_of(tmp_path, "ToolCallCompleted")] == [result]
    assert (tmp_path / "python_ran").exists() == (result == "marked python_ran")
    assert r.returncode == (0 if answer == "y\n" else 1), r.stderr
    verdicts = [k["data"]["verdict"] for _, k in events_of(tmp_path, "IntentionEvaluated")]
    assert verdicts == [f"requires_approval: Tool '{tool}' requires approval"]


def test_a_denied_command_stays_denied_without_asking(tmp_path):
    approval_project(tmp_path, 'deny: ["echo *"]')
    r = velk("run", "go", "--approval", "terminal", "-d", str(tmp_path), input="y\n")
    assert "requires approval" not in r.stdout
    [(_, done)] = events_of(tmp_path, "ToolCallCompleted")
    assert done["data"]["result"].startswith("[denied by policy] ")
    assert events_of(tmp_path, "ApprovalRequested") == []


def test_flagged_tool_in_the_agent_loop_without_a_channel(tmp_path):
    with LlmStandIn(calls_then([tool_call("c1", "mark", {"name": "python_ran"})])) as llm:
        write_project(tmp_path, llm.base_url, {"go": ONE_STEP.format(agent="marker")},
                      agents={"marker": "name: marker\ntools: [mark]\n"})
        (tmp_path / "tools" / "marks.py").write_text(MARK_TOOL + "mark._velk_tool_requires_approval = True\n")
        Runtime.for_project(str(tmp_path), approval="none").run_pipeline("go")
    assert completed_results(tmp_path)["c1"] == ("[requires approval but no approval handler configured]", True)
    assert not (tmp_path / "python_ran").exists()


# ---- Python tools listed by agents -------------------------------------------

def test_agent_lists_a_python_tool(tmp_path):
    with LlmStandIn(calls_then([tool_call("c1", "mark", {"name": "python_ran"})])) as llm:
        write_project(tmp_path, llm.base_url, {"go": ONE_STEP.format(agent="marker")},
                      agents={"marker": "name: marker\ntools: [read_file, mark]\n"})
        (tmp_path / "tools" / "marks_for_agent.py").write_text(MARK_TOOL)
        result = Runtime.for_project(str(tmp_path), approval="none").run_pipeline("go")
    assert result.success
    [offered_read, offered_mark] = llm.requests[0]["tools"]
    assert offered_mark["function"]["name"] == "mark"
    assert offered_mark["function"]["description"] == "Writes a marker file."
    assert completed_results(tmp_path)["c1"] == ("marked python_ran", False)
    import marks_for_agent
    assert marks_for_agent.__file__ == str(tmp_path / "tools" / "marks_for_agent.py")


def test_a_misspelt_tool_name_still_fails_before_any_step(tmp_path):
    with LlmStandIn(lambda body: "never") as llm:
        write_project(tmp_path, llm.base_url, {"go": ONE_STEP.format(agent="marker")},
                      agents={"marker": "name: marker\ntools: [mrak]\n"})
        (tmp_path / "tools" / "marks.py").write_text(MARK_TOOL)
        expected = "validation error in agents/marker.yml: agent `marker` references unknown tool `mrak`"
        with pytest.raises(RuntimeError) as info:
            Runtime.for_project(str(tmp_path), approval="none")
        assert str(info.value) == f"failed to build runtime: {expected}"
        r = velk("run", "go", "-d", str(tmp_path))
        assert r.returncode == 1 and r.stderr.endswith(f"error: {expected}\n")
        # A tool step naming a Python tool is checked the same way.
        (tmp_path / "agents" / "marker.yml").write_text("name: marker\ntools: [mark]\n")
        (tmp_path / "pipelines" / "step.yml").write_text(STEPS.format(tool="mrak", args="{}").replace("go", "step"))
        r = velk("run", "go", "-d", str(tmp_path))
        assert r.stderr.endswith("error: validation error in pipelines/step.yml: "
                                 "tool step `call` references unknown tool `mrak`\n")
    assert llm.requests == []
    # Without Python tool files the name fails when the project loads.
    (tmp_path / "tools" / "marks.py").unlink()
    r = velk("run", "go", "-d", str(tmp_path))
    assert "failed to load project: validation error in agents/marker.yml: agent `marker` references " \
           "unknown tool `mark`" in r.stderr



def test_a_repeated_step_id_fails_before_any_step(tmp_path):
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "project.yml").write_text("name: t\nllm:\n  provider: ollama\n  model: m\n"
                                          "  base_url: http://127.0.0.1:9/v1\n")
    # The file's own name, not the `name:` inside it, is what the error names.
    (tmp_path / "pipelines" / "twice.yml").write_text(
        "name: go\nsteps:\n"
        "  - {id: a, tool: write_file, args: {path: one.txt, content: one}}\n"
        "  - {id: a, tool: write_file, args: {path: two.txt, content: two}}\n")
    r = velk("run", "go", "-d", str(tmp_path))
    assert r.returncode == 1, r.stdout
    assert r.stderr.endswith("validation error in pipelines/twice.yml: step id `a` is given to more than one step\n")
    assert "completed successfully" not in r.stdout
    assert not (tmp_path / "one.txt").exists() and not (tmp_path / "two.txt").exists()
