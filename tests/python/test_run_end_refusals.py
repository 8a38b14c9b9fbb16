"""A run whose rows the store refuses at its approval decision or at its end,
through `velk run` and `Runtime.run_pipeline`.

One small run: an agent asks for one shell call that needs a person (a
`touch` the policy does not allow), the person answers on standard input,
and the model then answers "done". The cases are made by refusing the
process's K-th append for every K of a clean run: once (the store takes the
next row), and from K on. For every case: the command ends within a bound; a
call runs only when its approval is stored; the exit status, standard error
and the stored PipelineCompleted agree (a success is stored only for a
command that succeeded, a run without a stored end is named on standard
error); and a run whose store took later rows is never left running.
"""

import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_support import velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, tool_call, write_project  # noqa: E402

from _velk_core import EventStore  # noqa: E402

POLICY = "policy:\n  enabled: true\n  allow: ['echo *']\n"
PIPELINE = "name: flow\nsteps:\n  - id: a\n    agent: assistant\n    task: go\n"
AGENT = "name: assistant\ntools: [execute_shell_command]\n"
# Far longer than a case needs (the end's retries take 5 s), far shorter than
# the approval wait (300 s) that a refused decision used to hang in.
GUARD = 90
ROW_REFUSED = "the event store refused a row of the run: connection error: database or disk is full"
END_REFUSED = "the event store refused the run's end: connection error: database or disk is full"
LEFT_OPEN = "velk: the end of the run of stream '{}' (corr={}) could not be stored; the run stays open: "
ANSWER_REFUSED = "(the event store refused this answer; it is not recorded)"
NOT_RUN = "[tool error] not run: the event store refused its record"

PY_RUN = """
import sys
from _velk_core import Runtime
rt = Runtime.for_project(sys.argv[1], approval="terminal")
try:
    result = rt.run_pipeline("flow")
except RuntimeError as e:
    print(f"error: {e}", file=sys.stderr)
    sys.exit(1)
print("success" if result.success else "failed", flush=True)
sys.exit(0 if result.success else 1)
"""


def model(body):
    if any(m["role"] == "tool" for m in body["messages"]):
        return "done"
    return {"role": "assistant", "content": None,
            "tool_calls": [tool_call("c1", "execute_shell_command", {"command": "touch ran.txt"})]}


def clean_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("VELK_TEST_")}


def run_case(root, base_url, how, answer, refuse=None):
    """One run in a fresh project under `root`; (status, stdout, stderr, rows). A run that does not end
    (its end tried without a bound) fails it at the guard."""
    root.mkdir()
    write_project(root, base_url, {"flow": PIPELINE}, agents={"assistant": AGENT}, extra=POLICY)
    env = clean_env()
    if refuse:
        env["VELK_TEST_REFUSE_APPENDS"] = refuse
    if how == "velk run":
        args = [velk_command(), "run", "flow", "-d", str(root)]
    else:
        args = [sys.executable, "-c", PY_RUN, str(root)]
    done = subprocess.run(args, input=answer, capture_output=True, text=True, timeout=GUARD, env=env)
    rows = EventStore(str(root / ".velk" / "events.db")).read_all(0, 100_000)
    return done.returncode, done.stdout, done.stderr, rows


def kinds(rows):
    return [e.kind["type"] for e in rows]


def check_case(root, how, answer, refuse, k, clean_kinds, result):
    status, out, err, rows = result
    where = f"{how}, answer {answer!r}, refusing {refuse} (row {k}: {clean_kinds[k - 1]}): "
    once = not refuse.endswith(":*")
    assert "Traceback" not in err, where + err
    stored = kinds(rows)
    # Once: every row but the refused one is stored (rows tried again included);
    # from K on: none from K on.
    if not once:
        assert len(rows) == k - 1, where + f"{len(rows)} rows stored"

    # A call runs only when its approval is stored.
    ran = (root / "ran.txt").exists()
    assert not ran or "ApprovalGranted" in stored, where + f"ran without its approval stored: {stored}"

    runs = [e for e in rows if e.kind["type"] == "PipelineRequested"]
    if not runs:
        # The run's first row was refused: nothing of it is written, the command says so.
        assert k == 1 and status == 1 and ROW_REFUSED in err, where + err
        return
    [request] = runs
    ends = [e.kind["data"] for e in rows if e.kind["type"] == "PipelineCompleted"]
    assert len(ends) <= 1, where + f"{len(ends)} ends"
    left_open = LEFT_OPEN.format(request.stream_id, request.correlation_id)
    if status == 0:
        # What the command said is what is stored.
        assert ends and ends[0]["success"] is True, where + f"{ends}"
        succeeded = "Pipeline completed successfully." in out if how == "velk run" else out.endswith("success\n")
        assert succeeded, where + out
        # Only a refused row after the stored end may be said.
        assert err in ("", f"velk: a row of the run of stream '{request.stream_id}' after its end could not be "
                           "stored: connection error: database or disk is full\n"), where + err
    else:
        assert status == 1, where + f"exit {status}: {err}"
        assert "completed successfully" not in out and not out.endswith("success\n"), where + out
        assert all(not end["success"] for end in ends), where + f"a failed command stored {ends}"
        if not ends:
            # Left open: said, with its stream; only when the store took no later row.
            assert not once and left_open in err, where + err
        else:
            assert left_open not in err, where + err
        assert ROW_REFUSED in err or END_REFUSED in err or "pipeline had failing steps" in err, where + err
    # `velk runs` shows what is stored.
    listed = subprocess.run([velk_command(), "runs", "--raw", "-d", str(root)], capture_output=True, text=True,
                            timeout=GUARD, env=clean_env(), stdin=subprocess.DEVNULL)
    [shown] = [json.loads(line)["status"] for line in listed.stdout.splitlines()]
    assert shown == ("running" if not ends else "ok" if ends[0]["success"] else "FAIL"), where + shown

    # The decision row itself refused: the wait ended at once, the call was
    # not run, the step failed with the store's error.
    if clean_kinds[k - 1] in ("ApprovalGranted", "ApprovalDenied"):
        assert status == 1 and ROW_REFUSED in err, where + err
        assert ANSWER_REFUSED in out, where + out
        if once:
            results = [e.kind["data"]["result"] for e in rows if e.kind["type"] == "ToolCallCompleted"]
            assert results == [NOT_RUN], where + f"{results}"
            # The request the decision did not settle is closed by the run's end.
            [closing] = [e.kind["data"] for e in rows if e.kind["type"] == "ApprovalDenied"]
            assert (closing["decided_by"], closing["reason"]) == ("orchestrator", "interrupted"), where + f"{closing}"


# The rows every table refuses; the first table refuses every row in turn.
DECISION_AND_END = {"ApprovalGranted", "ApprovalDenied", "WorkflowCompleted", "ResponseReady", "PipelineCompleted",
                    "ShellSessionClosed"}


@pytest.mark.parametrize("how, answer, every_row", [("velk run", "y\n", True), ("velk run", "", False),
                                                    ("python", "y\n", False)],
                         ids=["run-approved", "run-denied-at-eof", "python-approved"])
def test_every_refused_row_of_a_run_ends_it_as_the_store_says(tmp_path, how, answer, every_row):
    with LlmStandIn(model) as llm:
        clean = run_case(tmp_path / "clean", llm.base_url, how, answer)
        assert clean[0] == 0, clean[2]
        clean_kinds = kinds(clean[3])
        # Approved, the call runs in the run's shell, which its end closes.
        ending = ["ResponseReady", "PipelineCompleted", "ShellSessionClosed"] if answer else [
            "WorkflowCompleted", "ResponseReady", "PipelineCompleted"]
        assert ("ApprovalGranted" if answer else "ApprovalDenied") in clean_kinds, clean_kinds
        assert clean_kinds[-3:] == ending, clean_kinds
        cases = [(f"{k}" if mode == "once" else f"{k}:*", k)
                 for k in range(1, len(clean_kinds) + 1) for mode in ("once", "from")
                 if every_row or clean_kinds[k - 1] in DECISION_AND_END]
        # Several at once: a case refused from K on spends its end's tries waiting.
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            futures = {refuse: pool.submit(run_case, tmp_path / f"k{refuse.replace(':*', 'on')}", llm.base_url, how,
                                           answer, refuse) for refuse, _ in cases}
            results = {refuse: f.result() for refuse, f in futures.items()}
    for refuse, k in cases:
        check_case(tmp_path / f"k{refuse.replace(':*', 'on')}", how, answer, refuse, k, clean_kinds, results[refuse])
