"""Approval requests at the end of a `velk run`: a run that stops (Ctrl-C,
SIGTERM) or fails closes the requests it still waited on, so later runs do
not ask them again; a process that died without a shut-down leaves its
request to the next start-up."""

import os
import pathlib
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import HttpFailure, LlmStandIn, write_project  # noqa: E402
from cli_support import read_until_prompt, start_velk_run, velk_command  # noqa: E402

from _velk_core import EventStore  # noqa: E402

POLICY = "policy:\n  enabled: true\n  allow: ['echo *']\n"
RISKY = "name: risky\nsteps:\n  - id: wipe\n    tool: execute_shell_command\n    args: {command: 'rm -rf build'}\n"
# The same request beside a step whose model call fails: the run fails.
BESIDE_A_FAILURE = RISKY.replace("name: risky", "name: beside") + "  - id: ask\n    agent: assistant\n    task: t\n"
CALM = "name: calm\nsteps:\n  - id: hello\n    tool: execute_shell_command\n    args: {command: 'echo hi'}\n"


def clean_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def prompting_run(root, pipeline="risky"):
    """`velk run PIPELINE`, returned once it asks on its standard output."""
    proc = start_velk_run(root, pipeline)
    assert b"rm -rf build" in read_until_prompt(proc)
    return proc


def approvals(root):
    """(stream, kind, payload, source, correlation id) of every approval event."""
    found = EventStore(str(root / ".velk" / "events.db")).read_all(0, 100000)
    return [(e.stream_id, e.kind["type"], e.kind["data"], e.source, e.correlation_id)
            for e in found if e.kind["type"].startswith("Approval")]


SIGNALS = {"ctrl-c": signal.SIGINT, "sigterm": signal.SIGTERM, "kill": signal.SIGKILL}


@pytest.mark.parametrize("ending", ["ctrl-c", "sigterm", "failed step", "kill"])
def test_a_stopped_run_closes_its_request_and_a_killed_one_leaves_it_to_the_next_start(tmp_path, ending):
    def failing_model(body):
        # The sibling's model call fails only once the request is on the
        # terminal, so that the failure meets an open request.
        stand_in.release.wait(60)
        return HttpFailure(500)

    with LlmStandIn(failing_model) as stand_in:
        write_project(tmp_path, stand_in.base_url, {"risky": RISKY, "beside": BESIDE_A_FAILURE, "calm": CALM},
                      extra=POLICY)
        proc = prompting_run(tmp_path, "beside" if ending == "failed step" else "risky")
        try:
            if ending in SIGNALS:
                proc.send_signal(SIGNALS[ending])
            else:
                stand_in.release.set()
            proc.wait(timeout=60)
            err = proc.stderr.read().decode()
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()
    (_, kind, asked, _, correlation), *decisions = approvals(tmp_path)
    assert (kind, asked["description"]) == ("ApprovalRequested", "Shell command requires approval: rm -rf build")

    later = subprocess.run([velk_command(), "run", "calm", "-d", str(tmp_path)], capture_output=True, text=True,
                           env=clean_env(), stdin=subprocess.DEVNULL, timeout=60)
    assert later.returncode == 0, later.stderr
    after = approvals(tmp_path)[1:]
    if ending != "kill":
        if ending in SIGNALS:
            assert (proc.returncode, err) == ({"ctrl-c": 130, "sigterm": 143}[ending], "error: interrupted\n")
        else:
            assert proc.returncode == 1 and "error: [ask] LLM call failed: " in err, err
        denial = {"approval_id": asked["approval_id"], "stream_id": asked["stream_id"],
                  "decided_by": "orchestrator", "reason": "interrupted"}
        # Made as the start-up replay closes an old request.
        assert decisions == [(asked["stream_id"], "ApprovalDenied", denial, "orchestrator", correlation)]
        # The call is recorded as stopped: nobody rejected it.
        found = EventStore(str(tmp_path / ".velk" / "events.db")).read_all(0, 100000)
        results = [e.kind["data"]["result"] for e in found
                   if e.kind["type"] == "ToolCallCompleted" and e.stream_id.startswith(asked["stream_id"])]
        assert results == ["[tool error] interrupted: the run was stopped"]
        # No prompt for the old request, and nothing more decided about it.
        assert "approval required" not in later.stdout and "rm -rf build" not in later.stdout
        assert after == decisions
    else:
        assert proc.returncode == -signal.SIGKILL and decisions == []
        # Offered again by the start-up replay: asked on the terminal, and
        # denied there (the input is at its end).
        assert "rm -rf build" in later.stdout
        assert [(d["approval_id"], d["decided_by"]) for _, _, d, _, _ in after] == [(asked["approval_id"],
                                                                                    "terminal:terminal")]
