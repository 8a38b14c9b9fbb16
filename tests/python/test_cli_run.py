"""`velk run` against a stand-in LLM endpoint on 127.0.0.1."""

import os
import pathlib
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, events_of, last_user_text, write_project  # noqa: E402
from cli_support import velk_command  # noqa: E402

TWO_STEPS = """name: ask
description: Asks twice
steps:
  - id: first
    agent: assistant
    task: "Q=${inputs.q}"
  - id: second
    agent: assistant
    depends_on: [first]
    task: "again ${steps.first.output}"
"""


def velk(*args, cwd=None, stdin=subprocess.DEVNULL):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run([velk_command(), *args], capture_output=True, text=True, env=env, timeout=120,
                          cwd=cwd, stdin=stdin)


def echo(body):
    return "ECHO[" + last_user_text(body) + "]"


def test_run_prints_header_steps_and_final_output(tmp_path):
    with LlmStandIn(echo) as llm:
        write_project(tmp_path, llm.base_url, {"ask": TWO_STEPS})
        r = velk("run", "ask", "-i", "q=1", "-i", "q=k=v", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Pipeline: ask\n  Asks twice\n\n")
    # A later -i for one key wins, and the value keeps everything after the first "=".
    assert "Q=k=v" in last_user_text(llm.requests[0])
    tail = r.stdout[r.stdout.index("---\n"):]
    assert tail.startswith("---\nPipeline completed successfully.\n\nFinal output:\nECHO[")
    assert tail.endswith("]\n")
    assert "[second]" in r.stdout
    assert (tmp_path / ".velk" / "events.db").exists()


@pytest.mark.parametrize("args, message", [
    (["run", "nope"], "error: pipeline 'nope' not found. Available: ask\n"),
    (["run", "ask", "-i", "k"], "error: invalid input 'k': expected KEY=VALUE format\n"),
    (["run", "ask", "-i", "q=1", "--approval", "Terminal"],
     "error: unknown approval mode 'Terminal'. Expected 'terminal' "
     "(or remove --approval to use project.yml::approvals)\n"),
])
def test_run_refusals(tmp_path, args, message):
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"ask": TWO_STEPS})
    r = velk(*args, "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == message


def test_invalid_input_prints_header_and_writes_nothing(tmp_path):
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"ask": TWO_STEPS})
    r = velk("run", "ask", "-i", "k", "-d", str(tmp_path))
    assert r.stdout == "Pipeline: ask\n  Asks twice\n\n"
    assert not (tmp_path / ".velk" / "events.db").exists()


def test_run_without_project_and_without_pipelines(tmp_path):
    r = velk("run", "ask", "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == f"error: no project.yml found in {tmp_path}. Run `velk init` first.\n"
    write_project(tmp_path, "http://127.0.0.1:9/v1", {})
    r = velk("run", "ask", "-d", str(tmp_path))
    assert r.stderr == "error: pipeline 'ask' not found. Available: (none)\n"


def test_failing_step_prints_errors_then_final_output_and_exits_1(tmp_path):
    # The model keeps asking for a tool, so the one-iteration agent never answers.
    def always_tool(body):
        return {"role": "assistant", "content": None, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "nothing_here", "arguments": "{}"}}]}

    agents = {"assistant": "name: assistant\nsystem_prompt: s\nmax_iterations: 1\n"}
    with LlmStandIn(always_tool) as llm:
        write_project(tmp_path, llm.base_url, {"one": "name: one\nsteps:\n  - id: only\n    agent: assistant\n"
                                                       "    task: go\n"}, agents)
        r = velk("run", "one", "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr.endswith("error: pipeline had failing steps\n")
    assert "---\nPipeline completed with errors.\n\nFinal output:\n" in r.stdout
    assert "[max iterations (1) reached without final answer]" in r.stdout


def test_unknown_connector_type_fails_the_build(tmp_path):
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"ask": TWO_STEPS},
                  extra="connectors:\n  - type: Cron\n")
    r = velk("run", "ask", "-i", "q=1", "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == "error: connectors: unknown plugin type 'Cron'\n"


def test_refused_outputs_end_the_build_before_any_connector_starts(tmp_path):
    (tmp_path / "in.txt").write_text("hello")
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"ask": TWO_STEPS},
                  extra="connectors:\n  - {type: file_read, name: inbox, path: in.txt, mode: whole}\n"
                        "outputs:\n  - {type: nosuch}\n")
    r = velk("run", "ask", "-i", "q=1", "-d", str(tmp_path))
    assert (r.returncode, r.stderr) == (1, "error: outputs: unknown plugin type 'nosuch'\n")
    db = tmp_path / ".velk" / "events.db"
    assert not db.exists() or not events_of(tmp_path, "UserMessageReceived")


def test_a_connector_or_output_that_fails_to_start_is_one_escaped_line(tmp_path):
    with LlmStandIn(echo) as llm:
        write_project(tmp_path, llm.base_url, {"ask": TWO_STEPS},
                      extra='connectors:\n  - {type: file_read, name: "in\\nbox\\e[2J", path: "gone\\e]0;x\\a"}\n'
                            'outputs:\n  - {type: http_post, name: "ho\\rok", url: "http://127.0.0.1:9/",'
                            ' method: "po st\\e[1m"}\n')
        r = velk("run", "ask", "--input", "q=x", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        "in\\nbox\\x1b[2J: invalid configuration: file_read 'in\\nbox\\x1b[2J': cannot read "
        + str(tmp_path) + "/gone\\x1b]0;x\\x07: No such file or directory",
        "ho\\rok: invalid configuration: invalid HTTP method 'po st\\x1b[1m'",
    ]


def test_an_approval_channel_that_fails_to_start_is_one_escaped_line(tmp_path):
    with socket.socket() as busy, LlmStandIn(echo) as llm:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        write_project(tmp_path, llm.base_url, {"ask": TWO_STEPS},
                      extra='approvals:\n  - {type: telegram, name: "tg\\e[2J", bot_token: "t", chat_id: 1,'
                            f' bind: "127.0.0.1:{port}", secret_token: "s"}}\n'
                            'default_approval_channel: "tg\\e[2J"\n')
        r = velk("run", "ask", "--input", "q=x", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    lines = [line for line in r.stderr.splitlines() if "failed to start" in line]
    assert len(lines) == 1 and lines[0].startswith("approval channel 'tg\\x1b[2J' failed to start: "), r.stderr
    assert "\x1b" not in r.stderr
