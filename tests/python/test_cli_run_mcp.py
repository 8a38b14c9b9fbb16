"""`velk run` with MCP servers: start-up, catalog, calls, restarts and shut-down.

The servers are real child processes: one written with the official MCP
Python SDK (tests/fixtures/mcp/sdk_server.py) and the line-protocol stand-in
for the cases an SDK server cannot be made to show. Every server gets a tag in
its environment, so a test can tell whether any of its processes (or their
children) outlived the command.
"""

import json
import os
import pathlib
import subprocess
import sys
import uuid

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from cli_support import tagged_processes, velk_command  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp"
SDK_SERVER = str(FIXTURES / "sdk_server.py")
STAND_IN = str(FIXTURES / "stand_in_server.py")

PIPELINE = """name: main
steps:
  - id: only
    agent: assistant
    task: "use the tool"
"""


def velk(*args, input=None):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run([velk_command(), *args], capture_output=True, text=True, env=env, timeout=180,
                          input=input, stdin=None if input is not None else subprocess.DEVNULL)


class Servers:
    """Builds `mcp_servers:` entries that all carry one process tag."""

    def __init__(self):
        self.tag = uuid.uuid4().hex

    def entry(self, name, command, env=None, **fields):
        env = dict(env or {}, VELK_TEST_TAG=self.tag)
        entry = {"name": name, "command": command, "env": env, **fields}
        return entry

    def sdk(self, name="demo", env=None, **fields):
        return self.entry(name, [sys.executable, SDK_SERVER], env, **fields)

    def stand_in(self, name, *args, **fields):
        return self.entry(name, [sys.executable, STAND_IN, *args], **fields)

    def left(self):
        return tagged_processes(self.tag)


def make_project(root, base_url, servers, tools):
    # JSON is YAML: the entries are written as flow mappings.
    extra = "mcp_servers:\n" + "".join(f"  - {json.dumps(s)}\n" for s in servers)
    agent = f"name: assistant\nsystem_prompt: You use tools.\ntools: {json.dumps(tools)}\n"
    write_project(root, base_url, {"main": PIPELINE}, agents={"assistant": agent}, extra=extra)


def all_events(root):
    import _velk_core
    return _velk_core.EventStore(str(root / ".velk" / "events.db")).read_all(0, 100000)


def system_events(root):
    """(type, data) of the events on the stream "system", in store order."""
    out = []
    for e in all_events(root):
        if e.stream_id == "system":
            assert e.source == "mcp"
            out.append((e.kind["type"], e.kind["data"]))
    return out


def tool_call(name, arguments, call_id="call-1"):
    return {"role": "assistant", "content": None,
            "tool_calls": [{"id": call_id, "type": "function",
                            "function": {"name": name, "arguments": json.dumps(arguments)}}]}


def tool_results(body):
    return [m["content"] for m in body["messages"] if m["role"] == "tool"]


class Script:
    """An LLM that makes the given tool calls one per turn, then answers with
    the tool results it saw."""

    def __init__(self, *calls):
        self.calls = list(calls)
        self.offered = []

    def __call__(self, body):
        self.offered.append(sorted(t["function"]["name"] for t in body.get("tools", [])))
        done = len(tool_results(body))
        if done < len(self.calls):
            name, arguments = self.calls[done]
            return tool_call(name, arguments, f"call-{done}")
        return "RESULTS " + json.dumps(tool_results(body))


def completed_tool_texts(root):
    """The results of the run's tool calls, in order."""
    return [e.kind["data"]["result"] for e in all_events(root) if e.kind["type"] == "ToolCallCompleted"]


def test_run_offers_calls_and_shuts_down_an_sdk_server(tmp_path):
    servers = Servers()
    script = Script(("mcp__demo__echo", {"text": "hi there"}))
    with LlmStandIn(script) as llm:
        make_project(tmp_path, llm.base_url, [servers.sdk(allow=["echo", "add"])], ["mcp__demo__echo"])
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stderr == "", "a server that started says nothing"
    assert "Pipeline completed successfully." in r.stdout
    assert script.offered[0] == ["mcp__demo__echo"]
    assert 'RESULTS ["echo: hi there"]' in r.stdout
    assert completed_tool_texts(tmp_path) == ["echo: hi there"]
    assert system_events(tmp_path) == [
        ("McpServerConnected", {"server": "demo", "tool_count": 2}),
        ("McpServerDisconnected", {"server": "demo", "reason": "shutdown"}),
    ]
    # The shut-down comes after the run.
    kinds = [e.kind["type"] for e in all_events(tmp_path)]
    assert kinds.index("McpServerDisconnected") > kinds.index("WorkflowCompleted")
    assert (tmp_path / ".velk" / "connectors.db").exists()
    assert servers.left() == []


def test_a_call_needing_a_person_shows_its_arguments_in_the_prompt(tmp_path):
    servers = Servers()
    # A quotation mark, a line feed and a C1 control (CSI) that would act on a terminal.
    text = 'say "hi"\nthen \u009b2J'
    script = Script(("mcp__demo__echo", {"text": text}))
    with LlmStandIn(script) as llm:
        make_project(tmp_path, llm.base_url, [servers.sdk(allow=["echo"], requires_approval=True)],
                     ["mcp__demo__echo"])
        r = velk("run", "main", "--approval", "terminal", "-d", str(tmp_path), input="y\n")
    assert r.returncode == 0, r.stderr
    assert ("  Tool 'mcp__demo__echo' requires approval\n"
            '  reason: mcp__demo__echo {"text":"say \\"hi\\"\\nthen \\u{9b}2J"}\n'
            "  approve? [y/N]: ") in r.stdout
    assert completed_tool_texts(tmp_path) == ["echo: " + text]
    assert servers.left() == []


def test_servers_are_shut_down_after_a_failed_run(tmp_path):
    servers = Servers()
    # Nothing listens on port 9: the step's model call fails.
    make_project(tmp_path, "http://127.0.0.1:9/v1", [servers.sdk(allow=["echo"]),
                                                    servers.stand_in("forks", "--fork-child",
                                                                     str(tmp_path / "child.pid"), deny=[])],
                 ["mcp__demo__echo"])
    r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 1
    assert "LLM call failed" in r.stderr
    shutdowns = [d["server"] for k, d in system_events(tmp_path)
                 if k == "McpServerDisconnected" and d["reason"] == "shutdown"]
    assert sorted(shutdowns) == ["demo", "forks"]
    # The stand-in's own child (which carries the tag too) went with its
    # process group.
    assert (tmp_path / "child.pid").read_text().isdigit()
    assert servers.left() == []


def test_servers_are_shut_down_when_the_approval_start_fails(tmp_path):
    servers = Servers()
    make_project(tmp_path, "http://127.0.0.1:9/v1", [servers.sdk(allow=["echo"])], ["mcp__demo__echo"])
    r = velk("run", "main", "--approval", "Terminal", "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr.startswith("error: unknown approval mode 'Terminal'")
    assert system_events(tmp_path) == [
        ("McpServerConnected", {"server": "demo", "tool_count": 1}),
        ("McpServerDisconnected", {"server": "demo", "reason": "shutdown"}),
    ]
    assert servers.left() == []


@pytest.mark.parametrize("entries, message", [
    # The mutual-exclusion check comes first within an entry.
    ([{"name": "a", "command": ["x"]}, {"name": "a", "command": ["x"], "allow": [], "deny": []}],
     "mcp server 'a': 'allow' and 'deny' are mutually exclusive"),
    ([{"name": "a", "command": ["x"]}, {"name": "a", "command": ["y"]}], "duplicate mcp_servers entry 'a'"),
    ([{"name": "my__fs", "command": []}],
     "mcp server name 'my__fs': segment 'my__fs' contains '__' (reserved separator)"),
    ([{"name": "", "command": ["x"]}], "mcp server name '': empty segment"),
    ([{"name": "a", "command": []}], "mcp server 'a': command is empty"),
])
def test_bad_server_entries_fail_the_build_before_anything_starts(tmp_path, entries, message):
    servers = Servers()
    # A good server first: the checks run over every entry before any start.
    entries = [servers.sdk("first", allow=[])] + entries
    make_project(tmp_path, "http://127.0.0.1:9/v1", entries, [])
    r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == f"error: {message}\n"
    assert system_events(tmp_path) == []
    assert servers.left() == []


def test_start_up_reports_failures_first_and_filters_tools(tmp_path):
    servers = Servers()
    entries = [
        servers.entry("missing", [str(tmp_path / "no-such-program")]),
        servers.stand_in("silent", "--init", "hang", init_timeout_secs=1),
        servers.sdk("neither"),
        # Exact names only: "ech" is no prefix match, so only bad__name goes.
        servers.sdk("denied", deny=["bad__name", "ech"]),
        servers.sdk("allowed", allow=["add", "not-listed"]),
    ]
    script = Script(("mcp__allowed__add", {"a": 2, "b": 3}))
    with LlmStandIn(script) as llm:
        make_project(tmp_path, llm.base_url, entries,
                     ["mcp__allowed__add", "mcp__denied__echo", "mcp__neither__echo"])
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    # Tools the filter dropped are not offered, whatever the agent lists.
    assert script.offered[0] == ["mcp__allowed__add", "mcp__denied__echo"]
    assert completed_tool_texts(tmp_path) == ["5"]
    events = system_events(tmp_path)
    kinds = [k for k, _ in events]
    assert kinds[:2] == ["McpServerDisconnected"] * 2
    assert events[0][1]["server"] == "missing"
    assert events[0][1]["reason"].startswith("spawn_failed: No such file or directory")
    assert events[1][1] == {"server": "silent", "reason": "init_timeout"}
    connected = {d["server"]: d["tool_count"] for k, d in events[2:5]}
    assert kinds[2:5] == ["McpServerConnected"] * 3
    assert connected == {"neither": 0, "denied": 5, "allowed": 1}
    assert sorted(d["server"] for _, d in events[5:]) == ["allowed", "denied", "neither"]
    assert {d["reason"] for _, d in events[5:]} == {"shutdown"}
    assert servers.left() == []


def test_servers_that_did_not_start_are_said_before_the_run(tmp_path):
    servers = Servers()
    entries = [
        servers.entry("missing", [str(tmp_path / "no-such-program")], allow=["echo"]),
        # The SDK server raises at start-up and leaves with a traceback.
        servers.sdk("broken", env={"SDK_FAIL_START": "no database\x1b[2J configured"}, allow=["echo"]),
        servers.sdk("neither"),
        servers.sdk("demo", allow=["echo"]),
    ]
    script = Script()
    with LlmStandIn(script) as llm:
        make_project(tmp_path, llm.base_url, entries,
                     ["mcp__demo__echo", "mcp__demo__add", "mcp__broken__echo", "mcp__neither__echo",
                      "mcp__demo__sub"])
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert "Pipeline completed successfully." in r.stdout
    assert script.offered[0] == ["mcp__demo__echo"]
    missing, broken, neither, agent = r.stderr.splitlines()
    assert missing.startswith("mcp server 'missing' not started: spawn_failed: No such file or directory")
    assert broken.startswith("mcp server 'broken' not started: init_failed: transport: transport closed "
                             "(its standard error ended with: ")
    # The exception's own line, escaped, among the last lines of the traceback.
    assert "RuntimeError: no database\\x1b[2J configured\\n" in broken
    assert neither == ("warning: mcp server 'neither' has neither `allow` nor `deny`: none of its tools are "
                       "offered (list them under `allow:`)")
    assert agent == ("warning: agent 'assistant' is not offered mcp__demo__add, mcp__demo__sub (not offered by "
                     "server 'demo'); mcp__broken__echo (server 'broken' did not start); "
                     "mcp__neither__echo (not offered by server 'neither')")
    assert servers.left() == []


def test_a_kept_tool_named_with_the_separator_fails_the_build(tmp_path):
    servers = Servers()
    make_project(tmp_path, "http://127.0.0.1:9/v1", [servers.sdk(allow=["echo", "bad__name"])], [])
    r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == ("error: mcp catalog error: mcp tool 'bad__name': "
                        "segment 'bad__name' contains '__' (reserved separator)\n")
    assert servers.left() == []


def restart_run(tmp_path, servers, script, **restart):
    entry = servers.sdk(allow=["crash", "pid"], env={"SDK_MARKER_DIR": str(tmp_path)} if restart.pop("marker", False) else None,
                        restart=restart)
    with LlmStandIn(script) as llm:
        make_project(tmp_path, llm.base_url, [entry], ["mcp__demo__crash", "mcp__demo__pid"])
        return velk("run", "main", "-d", str(tmp_path))


def disconnect_reasons(root):
    return [d["reason"] for k, d in system_events(root) if k == "McpServerDisconnected"]


def test_a_crashed_server_is_restarted_and_the_call_retried(tmp_path):
    servers = Servers()
    script = Script(("mcp__demo__pid", {}), ("mcp__demo__crash", {}), ("mcp__demo__pid", {}))
    r = restart_run(tmp_path, servers, script, marker=True, max_restarts=2, backoff_secs=[0])
    assert r.returncode == 0, r.stderr
    texts = completed_tool_texts(tmp_path)
    assert texts[1] == "survived"  # the retried call, on a fresh process
    assert texts[0] != texts[2], "the server after the restart is another process"
    assert disconnect_reasons(tmp_path) == ["crash: transport closed", "shutdown"]
    assert servers.left() == []


def test_the_restart_budget_is_spent_and_then_reported(tmp_path):
    servers = Servers()
    # Without the marker every crash call kills the server, the retried one too.
    script = Script(("mcp__demo__crash", {}), ("mcp__demo__pid", {}))
    r = restart_run(tmp_path, servers, script, max_restarts=1, backoff_secs=[0])
    assert r.returncode == 0, r.stderr
    assert completed_tool_texts(tmp_path) == [
        "[tool error] mcp tool 'mcp__demo__crash' transport error: transport: transport closed",
        "[tool error] mcp server 'demo' restart budget exhausted after 1 attempt(s)"]
    assert disconnect_reasons(tmp_path) == ["crash: transport closed", "restart_exhausted: transport closed",
                                            "shutdown"]
    assert servers.left() == []


def test_without_a_restart_budget_a_crash_is_a_transport_error(tmp_path):
    servers = Servers()
    script = Script(("mcp__demo__crash", {}))
    r = restart_run(tmp_path, servers, script, max_restarts=0, backoff_secs=[0])
    assert r.returncode == 0, r.stderr
    assert completed_tool_texts(tmp_path) == [
        "[tool error] mcp tool 'mcp__demo__crash' transport error: transport: transport closed"]
    assert disconnect_reasons(tmp_path) == ["shutdown"]
    assert servers.left() == []


def test_a_server_that_closes_its_output_is_restarted_at_once(tmp_path):
    # The stand-in closes its standard output after listing its tools but
    # keeps running; the next call must not wait out its 60 s deadline.
    servers = Servers()
    entry = servers.stand_in("quiet", "--close-stdout-after-list", "--ignore-eof", allow=["echo"],
                             call_timeout_secs=60, restart={"max_restarts": 1, "backoff_secs": [0]})
    script = Script(("mcp__quiet__echo", {"k": 1}))
    with LlmStandIn(script) as llm:
        make_project(tmp_path, llm.base_url, [entry], ["mcp__quiet__echo"])
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert completed_tool_texts(tmp_path) == ['{"k":1}']
    assert disconnect_reasons(tmp_path) == ["crash: transport closed", "shutdown"]
    assert servers.left() == []


def test_stderr_bytes_that_are_not_utf8_do_not_stall_the_server(tmp_path):
    servers = Servers()
    # Each reply comes after ~150 KB of diagnostics: more than a pipe holds.
    entry = servers.stand_in("noisy", "--stderr-bytes", "--stderr-chatter", allow=["echo"])
    script = Script(("mcp__noisy__echo", {"n": 1}), ("mcp__noisy__echo", {"n": 2}))
    with LlmStandIn(script) as llm:
        make_project(tmp_path, llm.base_url, [entry], ["mcp__noisy__echo"])
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert completed_tool_texts(tmp_path) == ['{"n":1}', '{"n":2}']
    assert servers.left() == []


def test_a_server_that_leaves_at_end_of_input_is_not_killed(tmp_path):
    servers = Servers()
    marker = tmp_path / "left-by-itself"
    entry = servers.stand_in("polite", "--exit-marker", str(marker), allow=[])
    with LlmStandIn(Script()) as llm:
        make_project(tmp_path, llm.base_url, [entry], [])
        r = velk("run", "main", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert marker.exists()
    assert servers.left() == []
