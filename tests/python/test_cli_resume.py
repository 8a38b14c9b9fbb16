"""`velk resume`: the dry run, the fork of a recorded diamond run against a
stand-in LLM endpoint, the refusals and the edge cases, over real SQLite files."""

import json
import os
import pathlib
import re
import sqlite3
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, last_user_text, write_project  # noqa: E402

import _velk_core  # noqa: E402

MCP_SERVER = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "sdk_server.py"

BOLD, DIM, YELLOW, GREEN, RESET = "\x1b[1m", "\x1b[2m", "\x1b[33m", "\x1b[32m", "\x1b[0m"

# b and c depend on a, d on b and c.
DIAMOND = """name: diamond
steps:
  - id: a
    agent: assistant
    task: "TASK-A about ${inputs.topic}"
  - id: b
    agent: assistant
    depends_on: [a]
    task: "TASK-B"
  - id: c
    agent: assistant
    depends_on: [a]
    task: "TASK-C"
  - id: d
    agent: assistant
    depends_on: [b, c]
    task: "TASK-D"
"""

# The agent answers at once or fails (one iteration, and a tool call).
AGENTS = {"assistant": "name: assistant\nsystem_prompt: Be brief.\nmax_iterations: 1\n"}


def velk(*args, stdout=subprocess.PIPE, answer=None):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    beside = pathlib.Path(sys.executable).with_name("velk")
    stdin = {"input": answer} if answer is not None else {"stdin": subprocess.DEVNULL}
    return subprocess.run([str(beside), *args], stdout=stdout, stderr=subprocess.PIPE, text=True, env=env,
                          timeout=120, **stdin)


class Model:
    """Answers "out-<step>-<generation>"; steps listed in `failing` ask for a tool instead."""

    def __init__(self):
        self.generation = "gen1"
        self.failing = set()

    def __call__(self, body):
        step = re.search(r"TASK-([A-Z])", last_user_text(body)).group(1).lower()
        if step in self.failing:
            return {"role": "assistant", "content": None, "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "nothing_here", "arguments": "{}"}}]}
        return f"out-{step}-{self.generation}"


@pytest.fixture
def model():
    return Model()


@pytest.fixture
def llm(model):
    with LlmStandIn(model) as server:
        yield server


@pytest.fixture
def project(tmp_path, llm):
    write_project(tmp_path, llm.base_url, {"diamond": DIAMOND}, AGENTS)
    return tmp_path


def db(root):
    return root / ".velk" / "events.db"


def run_parent(root, llm):
    r = velk("run", "diamond", "-i", "topic=x", "-d", str(root))
    assert r.returncode == 0, r.stderr
    runs = [json.loads(line) for line in velk("runs", "--raw", "-d", str(root)).stdout.splitlines()]
    llm.requests.clear()
    return runs[0]["stream_id"]


def stream(root, stream_id):
    return _velk_core.EventStore(str(db(root))).read_stream(stream_id, 1)


def kinds(events):
    return [e.kind["type"] for e in events]


def rows_of(root, prefix):
    with sqlite3.connect(db(root)) as con:
        return con.execute("SELECT * FROM events WHERE stream_id = ? OR stream_id LIKE ? ORDER BY id",
                           (prefix, prefix + ":step:%")).fetchall()


def all_rows(root):
    with sqlite3.connect(db(root)) as con:
        return con.execute("SELECT * FROM events ORDER BY id").fetchall()


def new_stream_of(stdout):
    return re.search(r"^New stream: (\S+)$", stdout, re.M).group(1)


def plan_text(parent, fork, frozen, reexecuted, dry_run):
    title = f"{BOLD}Resume plan{RESET} {DIM}(dry-run){RESET}\n" if dry_run else f"{BOLD}Resume plan{RESET}\n"
    text = title + f"  pipeline: diamond    fork at: {YELLOW}{fork}{RESET}\n" + f"  parent:   {DIM}{parent}{RESET}\n"
    if frozen:
        text += (f"  {DIM}frozen ({len(frozen)}):{RESET}    {', '.join(frozen)}\n"
                 f"  {DIM}↳ events copied verbatim from parent; current configs NOT applied{RESET}\n")
    else:
        text += f"  {DIM}frozen:{RESET}        (none — fork step is the first step)\n"
    text += f"  {YELLOW}re-execute ({len(reexecuted)}):{RESET} {', '.join(reexecuted)}\n"
    return text if dry_run else text + "\n"


def store_files(root):
    return {p.name: p.read_bytes() for p in (root / ".velk").iterdir() if p.name.startswith("events.db")}


def test_dry_run_prints_the_plan_and_writes_nothing(project, llm):
    parent = run_parent(project, llm)
    before = store_files(project)
    r = velk("resume", parent, "--from-step", "c", "--dry-run", "-d", str(project))
    assert r.returncode == 0, r.stderr
    assert r.stdout == plan_text(parent, "c", ["a", "b"], ["c", "d"], dry_run=True)
    assert store_files(project) == before
    assert llm.requests == []


def test_fork_copies_frozen_steps_and_reruns_the_rest(project, llm, model):
    parent = run_parent(project, llm)
    parent_rows = rows_of(project, parent)
    parent_events = stream(project, parent)
    model.generation = "gen2"

    r = velk("resume", parent, "--from-step", "c", "-d", str(project))
    assert r.returncode == 0, r.stderr
    new = new_stream_of(r.stdout)
    assert new.startswith("pipeline-diamond-") and new != parent
    assert r.stdout == (plan_text(parent, "c", ["a", "b"], ["c", "d"], dry_run=False) +
                        f"---\nNew stream: {new}\n{GREEN}Pipeline completed successfully.{RESET}\n"
                        "\nFinal output:\nout-d-gen2\n")

    events = stream(project, new)
    assert kinds(events)[:3] == ["PipelineRequested", "ResumeForked", "WorkflowStarted"]
    assert kinds(events)[-3:] == ["WorkflowCompleted", "ResponseReady", "PipelineCompleted"]
    corr = events[0].correlation_id
    assert corr != parent_events[0].correlation_id
    assert all(e.correlation_id == corr and e.source == "engine" for e in events)
    assert events[0].kind["data"] == {"pipeline": "diamond", "inputs": {"topic": "x"}}
    assert events[1].kind["data"] == {"parent_stream_id": parent, "fork_at_step": "c",
                                      "parent_correlation_id": parent_events[0].correlation_id}
    assert events[2].kind["data"] == {"user_message": "pipeline: diamond (resumed)", "node_count": 4}
    # The frozen steps open with the parent's descriptions and close at once.
    nodes = [(e.kind["type"], e.kind["data"]) for e in events[3:7]]
    parent_start = {e.kind["data"]["node_id"]: e.kind["data"]["description"] for e in parent_events
                    if e.kind["type"] == "WorkflowNodeStarted"}
    assert nodes == [("WorkflowNodeStarted", {"node_id": "a", "description": parent_start["a"]}),
                     ("WorkflowNodeCompleted", {"node_id": "a", "success": True}),
                     ("WorkflowNodeStarted", {"node_id": "b", "description": parent_start["b"]}),
                     ("WorkflowNodeCompleted", {"node_id": "b", "success": True})]
    assert events[-1].kind["data"] == {"pipeline": "diamond", "success": True, "final_output": "out-d-gen2",
                                       "error": None}

    # Copies: the parent's kind, payload, source and time; a new id, stream and correlation.
    for step in ("a", "b"):
        old, copy = stream(project, f"{parent}:step:{step}"), stream(project, f"{new}:step:{step}")
        assert [(e.kind, e.timestamp, e.source) for e in copy] == [(e.kind, e.timestamp, e.source) for e in old]
        assert [e.sequence for e in copy] == [e.sequence for e in old]
        assert not {e.id for e in copy} & {e.id for e in old}
        assert all(e.correlation_id == corr and e.causation_id is None for e in copy)
    # Copied steps keep the parent's (earlier) times; the re-run steps are new.
    assert stream(project, f"{new}:step:a")[0].timestamp < events[0].timestamp
    assert stream(project, f"{new}:step:c")[0].timestamp > events[0].timestamp

    # Only c and d asked the model, with the frozen outputs in their contexts.
    asked = [last_user_text(b) for b in llm.requests]
    assert len(asked) == 2
    assert "TASK-C" in asked[0] and "## Output from step 'a':\nout-a-gen1\n" in asked[0]
    assert "TASK-D" in asked[1]
    assert "## Output from step 'b':\nout-b-gen1\n" in asked[1] and "## Output from step 'c':\nout-c-gen2\n" in asked[1]

    assert rows_of(project, parent) == parent_rows
    v = velk("verify", "-d", str(project))
    assert v.returncode == 0 and "verified successfully" in v.stdout, v.stdout + v.stderr
    runs = [json.loads(line) for line in velk("runs", "--raw", "-d", str(project)).stdout.splitlines()]
    assert runs[0]["stream_id"] == new


def test_fork_at_the_first_step_copies_nothing(project, llm):
    parent = run_parent(project, llm)
    dry = velk("resume", parent, "--from-step", "a", "--dry-run", "-d", str(project))
    assert dry.stdout == plan_text(parent, "a", [], ["a", "b", "c", "d"], dry_run=True)
    assert f"{DIM}frozen:{RESET}        (none — fork step is the first step)\n" in dry.stdout
    r = velk("resume", parent, "--from-step", "a", "-d", str(project))
    assert r.returncode == 0, r.stderr
    new = new_stream_of(r.stdout)
    assert kinds(stream(project, new))[:4] == ["PipelineRequested", "ResumeForked", "WorkflowStarted",
                                               "WorkflowNodeStarted"]
    assert stream(project, new)[3].kind["data"]["node_id"] == "a"
    assert len(llm.requests) == 4


def plant_run(root, stream_id, pipeline, steps, step_events):
    """A recorded run: PipelineRequested, then each (step, ok) started and completed; `step_events`
    maps a step to the kinds of its sub-stream."""
    store = _velk_core.EventStore(str(db(root)))
    corr = "7a0c58c4-5f1c-4c1e-9f0e-2d4c1c7b1a11"

    def add(stream, kind):
        event = _velk_core.Event(stream, kind, "engine")
        event.with_correlation(corr)
        store.append(event)

    add(stream_id, {"type": "PipelineRequested", "data": {"pipeline": pipeline, "inputs": {"topic": "x"}}})
    for step, ok in steps:
        add(stream_id, {"type": "WorkflowNodeStarted", "data": {"node_id": step, "description": f"planted {step}"}})
        add(stream_id, {"type": "WorkflowNodeCompleted", "data": {"node_id": step, "success": ok}})
    for step, step_kinds in step_events.items():
        for kind in step_kinds:
            add(f"{stream_id}:step:{step}", kind)


def llm_done(message, preview, calls=False):
    return {"type": "LlmCallCompleted", "data": {"response_message": message, "has_tool_calls": calls,
                                                 "usage": None, "content_preview": preview}}


def test_a_frozen_step_with_only_a_preview_hands_on_the_preview(project, llm, model):
    (project / ".velk").mkdir(exist_ok=True)
    answer = {"Assistant": {"content": "from-message-b", "tool_calls": []}}
    plant_run(project, "pipeline-diamond-planted", "diamond", [("a", True), ("b", True)],
              {"a": [llm_done(None, "preview-a")], "b": [llm_done(answer, "from-preview-b")]})
    r = velk("resume", "pipeline-diamond-planted", "--from-step", "c", "-d", str(project))
    assert r.returncode == 0, r.stderr
    asked = [last_user_text(b) for b in llm.requests]
    assert "## Output from step 'a':\npreview-a\n" in asked[0]
    assert "## Output from step 'b':\nfrom-message-b\n" in asked[1]
    new = new_stream_of(r.stdout)
    assert stream(project, new)[3].kind["data"]["description"] == "planted a"


def test_a_fork_whose_steps_fail_prints_the_outcome_and_exits_1(project, llm, model):
    parent = run_parent(project, llm)
    model.failing = {"d"}
    r = velk("resume", parent, "--from-step", "c", "-d", str(project))
    assert r.returncode == 1
    new = new_stream_of(r.stdout)
    assert r.stdout.endswith(f"---\nNew stream: {new}\n{YELLOW}Pipeline completed with errors.{RESET}\n"
                             "\nFinal output:\n[max iterations (1) reached without final answer]\n")
    assert r.stderr == "error: pipeline had failing steps\n"
    assert stream(project, new)[-1].kind["data"]["success"] is False


TOOL_FIRST = """name: toolfirst
steps:
  - id: t
    tool: say
    args: {}
  - id: x
    agent: assistant
    depends_on: [t]
    task: "TASK-X"
"""


def test_refusals_of_the_dry_run_and_the_fork_are_the_same(project, llm, model):
    parent = run_parent(project, llm)
    # A run whose parallel sibling b failed.
    model.failing = {"b"}
    r = velk("run", "diamond", "-i", "topic=y", "-d", str(project))
    assert r.returncode == 1
    failed = [json.loads(line) for line in velk("runs", "--raw", "-d", str(project)).stdout.splitlines()][0]
    model.failing = set()
    # A stream that is no run.
    store = _velk_core.EventStore(str(db(project)))
    store.append(_velk_core.Event("chat-1", {"type": "UserMessageReceived",
                                             "data": {"content": {"User": "hi"}, "connector": "cli"}}, "cli"))
    plant_run(project, "pipeline-gone-1", "gone", [], {})
    # A completed agent step whose sub-stream holds no answer to hand on.
    plant_run(project, "pipeline-diamond-mute", "diamond", [("a", True), ("c", True)],
              {"a": [llm_done(None, "calls a tool", calls=True)], "c": [llm_done(None, "out-c")]})
    # A run whose first step is a tool step (it makes no LLM call).
    (project / "tools" / "say.yml").write_text(
        "name: say\ndescription: d\nparameters: {type: object}\n"
        "implementation: {kind: shell, command_template: \"echo said\"}\n")
    (project / "pipelines" / "toolfirst.yml").write_text(TOOL_FIRST)
    r = velk("run", "toolfirst", "--approval", "terminal", "-d", str(project), answer="y\n")
    assert r.returncode == 0, r.stdout + r.stderr
    tool_run = [json.loads(line) for line in velk("runs", "--raw", "-d", str(project)).stdout.splitlines()][0]

    cases = [
        ("nothing-here", "a", "parent stream 'nothing-here' has no events"),
        ("chat-1", "a", "parent stream 'chat-1' has no PipelineRequested event — not a pipeline run"),
        ("pipeline-gone-1", "a", "pipeline 'gone' from parent stream not found in current project"),
        (parent, "zz", "fork step 'zz' not found in pipeline 'diamond'. Available: [a, b, c, d]"),
        (failed["stream_id"], "c",
         "step 'b' is upstream of fork point 'c' but did not complete successfully in parent stream — cannot resume"),
        (tool_run["stream_id"], "x",
         "step 't' is a tool step; its output cannot be carried into a fork. Fork at 't' or before it."),
        ("pipeline-diamond-mute", "b",
         "could not reconstruct output for frozen step 'a' from parent stream — missing terminal LlmCallCompleted "
         "event"),
    ]
    for parent_id, step, message in cases:
        before = all_rows(project)
        dry = velk("resume", parent_id, "--from-step", step, "--dry-run", "-d", str(project))
        real = velk("resume", parent_id, "--from-step", step, "-d", str(project))
        # Refused before any plan is printed, and before anything is written.
        for r in (dry, real):
            assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {message}\n"), parent_id
        assert all_rows(project) == before
    # Forking at the tool step itself is no refusal.
    r = velk("resume", tool_run["stream_id"], "--from-step", "t", "--dry-run", "-d", str(project))
    assert r.returncode == 0 and "(none — fork step is the first step)" in r.stdout

    # A required input the pipeline gained since the parent ran: the parent's inputs lack it.
    (project / "pipelines" / "diamond.yml").write_text(
        "inputs:\n  - name: topic\n  - name: extra\n    required: true\n" + DIAMOND)
    before = all_rows(project)
    for flag in (["--dry-run"], []):
        r = velk("resume", parent, "--from-step", "c", *flag, "-d", str(project))
        assert (r.returncode, r.stdout, r.stderr) == (
            1, "", "error: missing required input 'extra' for pipeline 'diamond'\n"), flag
    assert all_rows(project) == before

    # A configuration whose graph no longer holds together is refused when it loads.
    (project / "pipelines" / "diamond.yml").write_text(DIAMOND.replace("task: \"TASK-A about ${inputs.topic}\"",
                                                                       "depends_on: [d]\n    task: \"TASK-A\""))
    for flag in (["--dry-run"], []):
        r = velk("resume", parent, "--from-step", "c", *flag, "-d", str(project))
        assert r.returncode == 1 and r.stdout == ""
        assert re.fullmatch(r"error: failed to load project: cycle detected in pipeline `diamond` steps: .*\n",
                            r.stderr)


def test_approval_webhook_fails_after_the_plan_and_the_build(project, llm):
    parent = run_parent(project, llm)
    r = velk("resume", parent, "--from-step", "c", "--approval", "webhook", "-d", str(project))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("error: this build has no webhook approval channel; use --approval terminal")
    # The build comes before the channel: a project that cannot build reports that instead.
    (project / "project.yml").write_text("name: t\n")
    r = velk("resume", parent, "--from-step", "c", "--approval", "webhook", "-d", str(project))
    assert r.stderr == "error: no 'llm' section in project.yml — configure a provider to run pipelines\n"
    # A dry run does not look at the option.
    write_project(project, llm.base_url, {"diamond": DIAMOND}, AGENTS)
    r = velk("resume", parent, "--from-step", "c", "--approval", "webhook", "--dry-run", "-d", str(project))
    assert r.returncode == 0, r.stderr


def test_dry_run_starts_no_tool_server(project, llm, tmp_path_factory):
    parent = run_parent(project, llm)
    marker = tmp_path_factory.mktemp("mcp") / "started"
    server = {"name": "notes", "command": ["sh", "-c", f"touch {marker}; sleep 30"]}
    with open(project / "project.yml", "a") as f:
        f.write(f"mcp_servers:\n  - {json.dumps(server)}\n")
    r = velk("resume", parent, "--from-step", "c", "--dry-run", "-d", str(project))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{BOLD}Resume plan{RESET} {DIM}(dry-run){RESET}\n")
    assert not marker.exists()


def test_dry_run_without_store_fails_and_creates_nothing(tmp_path):
    write_project(tmp_path, "http://127.0.0.1:9/v1", {"diamond": DIAMOND})
    r = velk("resume", "pipeline-diamond-x", "--from-step", "c", "--dry-run", "-d", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == f"error: no event store found at {db(tmp_path)}. Cannot dry-run resume.\n"
    assert list((tmp_path / ".velk").iterdir()) == []
    r = velk("resume", "x", "--from-step", "c", "--dry-run", "-d", str(tmp_path / "nowhere"))
    assert r.stderr == f"error: no project.yml found in {tmp_path / 'nowhere'}. Run `velk init` first.\n"


def test_styles_are_written_to_a_file_too(project, llm, tmp_path_factory):
    parent = run_parent(project, llm)
    out = tmp_path_factory.mktemp("out") / "plan.txt"
    with open(out, "w") as f:
        r = velk("resume", parent, "--from-step", "b", "--dry-run", "-d", str(project), stdout=f)
    assert r.returncode == 0
    assert out.read_text() == plan_text(parent, "b", ["a", "c"], ["b", "d"], dry_run=True)


def test_a_refused_fork_starts_no_tool_server_and_writes_nothing(project, llm):
    parent = run_parent(project, llm)
    server = {"name": "demo", "command": [sys.executable, str(MCP_SERVER)]}
    with open(project / "project.yml", "a") as f:
        f.write(f"mcp_servers:\n  - {json.dumps(server)}\n")
    # The pipeline gained a required input the parent's recorded inputs lack.
    (project / "pipelines" / "diamond.yml").write_text(
        "inputs:\n  - name: topic\n  - name: extra\n    required: true\n" + DIAMOND)
    before = store_files(project)
    dry = velk("resume", parent, "--from-step", "c", "--dry-run", "-d", str(project))
    real = velk("resume", parent, "--from-step", "c", "-d", str(project))
    for r in (dry, real):
        assert (r.returncode, r.stdout, r.stderr) == (
            1, "", "error: missing required input 'extra' for pipeline 'diamond'\n")
    # Not even the tool server's start-up is recorded.
    assert store_files(project) == before
    # The same project forks once nothing refuses it, and its server starts then.
    (project / "pipelines" / "diamond.yml").write_text(DIAMOND)
    r = velk("resume", parent, "--from-step", "c", "-d", str(project))
    assert r.returncode == 0, r.stderr
    assert "McpServerConnected" in kinds(_velk_core.EventStore(str(db(project))).read_all(0, 100000))


def test_a_fork_of_edited_history_is_refused_with_verify_s_words(project, llm):
    """Each edit of a finished run's rows: `velk verify` names it, and the fork and its dry run refuse it
    with verify's own message, writing nothing; columns outside the hash are checked too."""
    parent = run_parent(project, llm)
    step_a = f"{parent}:step:a"
    with sqlite3.connect(db(project)) as con:
        pristine = sqlite3.connect(":memory:")
        con.backup(pristine)
    # (what is edited, its stream, the SQL with ?1 the stream, what verify says about it)
    cases = [
        ("a hashed field", step_a,
         "UPDATE events SET data = replace(data, 'out-a-gen1', 'out-a-EDIT') WHERE stream_id = ?1", "hash mismatch"),
        ("a hash", step_a,
         "UPDATE events SET hash = printf('%064d', 7) WHERE stream_id = ?1 AND sequence = 2", "stored '" + "0" * 63 + "7')"),
        ("blanked hash columns", step_a,
         "UPDATE events SET hash = '', prev_hash = '' WHERE stream_id = ?1", "hash mismatch"),
        ("a negative sequence", step_a,
         "UPDATE events SET sequence = -1 WHERE stream_id = ?1 AND sequence = 1", "sequence mismatch (expected 1, got -1)"),
        ("a duplicated sequence", step_a,
         "UPDATE events SET sequence = 1 WHERE stream_id = ?1 AND sequence = 2", "sequence mismatch (expected 2, got 1)"),
        ("a maximal sequence", step_a,
         "UPDATE events SET sequence = 9223372036854775807 WHERE stream_id = ?1 AND sequence = "
         "(SELECT MAX(sequence) FROM events WHERE stream_id = ?1)",
         "got 9223372036854775807)"),
        ("a kind column", parent,
         "UPDATE events SET kind_tag = 'workflow_started' WHERE stream_id = ?1 AND kind_tag = 'pipeline_completed'",
         "kind_tag column does not match the hashed event (expected 'pipeline_completed', got 'workflow_started')"),
        ("a stream column", step_a,
         f"UPDATE events SET stream_id = '{parent}:step:b' WHERE stream_id = ?1 AND sequence = 1",
         "prev_hash mismatch (expected ''"),
    ]
    for what, broken, sql, detail in cases:
        with sqlite3.connect(db(project)) as con:
            pristine.backup(con)
        with sqlite3.connect(db(project)) as con:
            assert con.execute(sql, (broken,)).rowcount >= 1, what
        if what == "a stream column":  # the row now sits in b's stream too, which says so
            moved = velk("verify", "-d", str(project), "-s", f"{parent}:step:b")
            assert "stream_id column does not match the hashed event" in moved.stderr, moved.stderr
        every = velk("verify", "-d", str(project))
        assert every.returncode == 1, what
        one = velk("verify", "-d", str(project), "-s", broken)
        assert one.returncode == 1 and detail in one.stderr, (what, one.stderr)
        assert one.stderr.startswith(f"error: stream '{broken}': hash chain BROKEN — Hash chain broken at event "), what
        assert one.stderr.endswith(f" in {db(project)}\n"), what
        assert f"  {broken}: FAILED — " in every.stdout, what
        before = all_rows(project)
        for flag in (["--dry-run"], []):
            r = velk("resume", parent, "--from-step", "c", *flag, "-d", str(project))
            assert (r.returncode, r.stdout, r.stderr) == (1, "", one.stderr), (what, flag)
        assert all_rows(project) == before, what
        assert llm.requests == [], what
    # Unedited, the same history forks.
    with sqlite3.connect(db(project)) as con:
        pristine.backup(con)
    assert velk("verify", "-d", str(project)).returncode == 0
    r = velk("resume", parent, "--from-step", "c", "-d", str(project))
    assert r.returncode == 0, r.stderr
