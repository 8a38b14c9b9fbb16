"""`velk run` over a store that says no: refusing rows for a while (the store's
test hook), a write lock another process holds past the busy timeout (within
and past the bounded waits), and the store removed under the run.

The model asks for one call per turn of a Python tool that appends its call's
number to a file (an effect outside the store). The tool itself brings the
trouble on at its third call, so each case is the same run up to that point.
Afterwards: no line without its stored request, no call twice, and the command
names the store's failure and exits non-zero, or, when the lock was waited
out, completes with every row.
"""

import pathlib
import sqlite3
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_support import velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, tool_call, write_project  # noqa: E402

from _velk_core import EventStore  # noqa: E402

CALLS = 6
GUARD = 120

# Holds the write lock of the database in argv[1] for argv[2] seconds; says
# "held" once it has it.
HOLDER = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
db.execute("ROLLBACK")
"""

TOOL = '''
import os, shutil, subprocess

def mark(n: int):
    """Marks call n."""
    with open({lines!r}, "a") as f:
        f.write(f"{{n}}\\n")
    if n == 2:
        action = {action!r}
        if action == "refuse":
            open({flag!r}, "w").close()
            subprocess.Popen([{py!r}, "-c", "import os, time; time.sleep(1.5); os.remove({flag!r})"])
        elif action.startswith("lock"):
            holder = subprocess.Popen([{py!r}, "-c", {holder!r}, {db!r}, action[4:]], stdout=subprocess.PIPE)
            holder.stdout.readline()
        elif action == "remove":
            shutil.rmtree({velk_dir!r})
    return f"marked {{n}}"
mark._velk_tool = True
'''


def model(body):
    turn = sum(1 for m in body["messages"] if m["role"] == "assistant")
    if turn >= CALLS:
        return "done"
    return {"role": "assistant", "content": None, "tool_calls": [tool_call(f"c{turn}", "mark", {"n": turn})]}


@pytest.mark.parametrize("action, status, said", [
    ("refuse", 1, "the event store refused a row of the run: connection error: database or disk is full"),
    ("lock7", 0, None),
    ("lock17", 1, "the event store refused a row of the run: connection error: database is locked"),
    ("remove", 1, "was removed or replaced since it was opened"),
])
def test_no_effect_without_its_record_and_the_failure_named(tmp_path, action, status, said):
    lines = tmp_path / "lines.txt"
    db = tmp_path / ".velk" / "events.db"
    flag = tmp_path / "refuse"
    with LlmStandIn(model) as llm:
        write_project(tmp_path, llm.base_url, {
            "main": "name: main\nsteps:\n  - id: a\n    agent: assistant\n    task: go\n"},
            agents={"assistant": "name: assistant\ntools: [mark]\n"})
        (tmp_path / "tools" / "mark.py").write_text(TOOL.format(
            lines=str(lines), action=action, flag=str(flag), py=sys.executable, holder=HOLDER, db=str(db),
            velk_dir=str(tmp_path / ".velk")))
        env = {"PATH": "/usr/bin:/bin", "VELK_TEST_REFUSE_APPENDS_WHILE": str(flag)}
        done = subprocess.run([velk_command(), "run", "main", "-d", str(tmp_path)], capture_output=True, text=True,
                              timeout=GUARD, stdin=subprocess.DEVNULL, env=env)
        asked = len(llm.requests)

    marked = [int(x) for x in lines.read_text().split()]
    assert len(set(marked)) == len(marked), f"a call ran twice: {marked}"
    assert done.returncode == status, done.stdout + done.stderr
    if said is None:
        assert "Pipeline completed successfully." in done.stdout and done.stderr == ""
        assert marked == list(range(CALLS)) and asked == CALLS + 1
    else:
        assert said in done.stderr, done.stderr
        assert "completed successfully" not in done.stdout
        # The third call's result was refused (or the store gone): the model
        # is not asked again, and no further call runs.
        assert marked == [0, 1, 2] and asked == 3, (marked, asked)
    if action == "remove":
        assert not db.exists()
        return
    events = EventStore(str(db)).read_all(0, 100_000)
    requested = {e.kind["data"]["call_id"] for e in events if e.kind["type"] == "ToolCallRequested"}
    assert {f"c{n}" for n in marked} <= requested
    # Every row that went in is chained; the store verifies.
    verify = subprocess.run([velk_command(), "verify", "-d", str(tmp_path)], capture_output=True, text=True,
                            timeout=GUARD, stdin=subprocess.DEVNULL)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    if status == 1:
        # The third call ran to its end and its result row was refused: its
        # completion says so, not that the run stopped it.
        results = {e.kind["data"]["call_id"]: e.kind["data"]["result"] for e in events
                   if e.kind["type"] == "ToolCallCompleted"}
        assert results["c2"] == "[tool error] the call ended and its result was not stored", results
    if status == 0:
        ends = [e for e in events if e.kind["type"] == "PipelineCompleted"]
        assert [e.kind["data"]["success"] for e in ends] == [True]
        assert len([e for e in events if e.kind["type"] == "ToolCallCompleted"]) == CALLS
