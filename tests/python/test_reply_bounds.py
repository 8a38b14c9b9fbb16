"""Bounds on what one peer answer may ask of a run: the tool calls of one model
reply, and the tools one MCP server may list."""

import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, tool_call, write_project  # noqa: E402
from cli_support import velk_command  # noqa: E402

STAND_IN = str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "stand_in_server.py")
PIPELINE = "name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: go\n"
BOUND = 64


def velk(*args):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run([velk_command(), *args], capture_output=True, text=True, env=env, timeout=180,
                          stdin=subprocess.DEVNULL)


def completed_results(root):
    import _velk_core
    events = _velk_core.EventStore(str(root / ".velk" / "events.db")).read_all(0, 100000)
    return [e.kind["data"]["result"] for e in events if e.kind["type"] == "ToolCallCompleted"]


def test_calls_beyond_the_bound_of_one_reply_get_an_error_the_model_reads(tmp_path):
    made = BOUND + 6
    later = []

    def reply(body):
        if not any(m["role"] == "tool" for m in body["messages"]):
            return {"role": "assistant", "content": None,
                    "tool_calls": [tool_call(f"c{i}", "read_memory", {"key": f"k{i}"}) for i in range(made)]}
        later.append(body)
        return "done"

    with LlmStandIn(reply) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE})
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    messages = later[0]["messages"]
    # The conversation keeps the calls that were run and the first one that
    # was not, each with its result; the rest are left out.
    (assistant,) = [m for m in messages if m["role"] == "assistant"]
    assert [c["id"] for c in assistant["tool_calls"]] == [f"c{i}" for i in range(BOUND + 1)]
    results = {m["tool_call_id"]: m["content"] for m in messages if m["role"] == "tool"}
    assert list(results) == [f"c{i}" for i in range(BOUND + 1)]
    assert all(results[f"c{i}"] == f"[memory key 'k{i}' not found]" for i in range(BOUND))
    refused = (f"[tool error] not run: the reply made {made} tool calls and at most {BOUND} of one reply are "
               f"run; calls {BOUND + 1} to {made} were not run (make them again in a later reply if they are "
               "still needed)")
    assert results[f"c{BOUND}"] == refused
    assert completed_results(tmp_path)[-1] == refused
    assert len(completed_results(tmp_path)) == BOUND + 1


def test_a_server_listing_more_tools_than_the_bound_is_said_at_start_up(tmp_path):
    tools = [{"name": f"t{i}"} for i in range(4097)]
    server = {"name": "big", "command": [sys.executable, STAND_IN, "--tools", json.dumps(tools)], "allow": ["t1"]}
    offered = []

    def reply(body):
        offered.append([t["function"]["name"] for t in body.get("tools", [])])
        return "done"

    with LlmStandIn(reply) as llm:
        write_project(tmp_path, llm.base_url, {"main": PIPELINE},
                      agents={"assistant": "name: assistant\ntools: [mcp__big__t1]\n"},
                      extra="mcp_servers:\n  - " + json.dumps(server) + "\n")
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines()[0] == (
        "mcp server 'big' not started: tools_list_failed: malformed server response: tool list too long: "
        "more than 4096 tools, the most one server may list")
    assert offered == [[]]
