"""A `velk run` stopped while a step waits on a person or on a compaction
call: what the step started is ended before the run's end events, and
nothing of the run or its steps follows its PipelineCompleted."""

import pathlib
import signal
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, tool_call, write_project  # noqa: E402
from cli_support import read_until_prompt, start_velk_run  # noqa: E402

from _velk_core import EventStore  # noqa: E402

POLICY = "policy:\n  enabled: true\n  allow: ['echo *']\n"
# Compaction as soon as two tool turns lie beyond the newest one.
SMALL_CONTEXT = "runtime:\n  context:\n    soft_cap_chars: 10\n    min_tail_turns: 1\n"
RISKY = "name: risky\nsteps:\n  - id: wipe\n    tool: execute_shell_command\n    args: {command: 'rm -rf build'}\n"
LOOPING = "name: looping\nsteps:\n  - id: look\n    agent: assistant\n    task: look around\n"
AGENTS = {"assistant": "name: assistant\nsystem_prompt: You look.\ntools: [write_memory]\nmax_iterations: 9\n"}
SUMMARISING = "You are compressing"


class Looking:
    """Writes the memory each turn; holds a compaction call's answer back."""

    def __init__(self):
        self.turns = 0
        self.compacting = threading.Event()
        self.release = threading.Event()

    def __call__(self, body):
        if body["messages"][0]["content"].startswith(SUMMARISING):
            self.compacting.set()
            self.release.wait(60)
            return "summary"
        self.turns += 1
        return {"role": "assistant", "content": None,
                "tool_calls": [tool_call(f"c{self.turns}", "write_memory", {"key": "k", "content": "v"})]}


@pytest.mark.parametrize("waiting_on", ["approval", "compaction"])
def test_a_stopped_step_ends_what_it_started_before_the_run_ends(tmp_path, waiting_on):
    model = Looking()
    with LlmStandIn(model) as llm:
        write_project(tmp_path, llm.base_url, {"risky": RISKY, "looping": LOOPING}, AGENTS,
                      extra=POLICY + SMALL_CONTEXT)
        proc = start_velk_run(tmp_path, "risky" if waiting_on == "approval" else "looping")
        try:
            if waiting_on == "approval":
                read_until_prompt(proc)
            else:
                assert model.compacting.wait(60)
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=60)
        finally:
            model.release.set()
            if proc.poll() is None:
                proc.kill()
            for f in (proc.stdin, proc.stdout, proc.stderr):
                f.close()
    assert proc.returncode == 130

    found = EventStore(str(tmp_path / ".velk" / "events.db")).read_all(0, 100000)
    (end_at, end), = [(i, e) for i, e in enumerate(found) if e.kind["type"] == "PipelineCompleted"]
    run = end.stream_id
    mine = [(i, e) for i, e in enumerate(found)
            if e.stream_id == run or e.stream_id.startswith(run + ":step:") or e.correlation_id == end.correlation_id]
    # After the end: only the run's shell session closing (it carries no correlation).
    after = [(e.stream_id, e.kind["type"]) for i, e in mine if i > end_at]
    assert after in ([], [(run, "ShellSessionClosed")]), after

    # Every model call started is completed, by the same source under the same correlation.
    def calls(kind):
        return sorted((e.stream_id, e.source, e.correlation_id) for _, e in mine if e.kind["type"] == kind)
    assert calls("LlmCallStarted") == calls("LlmCallCompleted")
    if waiting_on == "approval":
        decided = [e.kind["data"] for _, e in mine if e.kind["type"] == "ApprovalDenied"]
        assert [(d["decided_by"], d["reason"]) for d in decided] == [("orchestrator", "interrupted")]
        results = [e.kind["data"]["result"] for _, e in mine if e.kind["type"] == "ToolCallCompleted"]
        assert results == ["[tool error] interrupted: the run was stopped"]
    else:
        summary_call = [e for _, e in mine if e.source == "compaction"]
        assert [e.kind["type"] for e in summary_call] == ["LlmCallStarted", "LlmCallCompleted"]
        assert summary_call[1].kind["data"]["response_message"] is None
