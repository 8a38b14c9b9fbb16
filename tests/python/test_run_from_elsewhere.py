"""`velk run -d DIR` started from another folder reads every relative place
of the project's configuration from the project root, as a run started
inside the project does: the same verdicts and results for the contract's
allowed directories (shell redirections and write_file), the same store
file, the shells' first directory, and `velk events -d` finds the run."""

import json
import os
import sqlite3
import subprocess

import pytest

from cli_support import velk_command
from llm_stand_in import LlmStandIn

# (tool, arguments) of the agent's calls, one per turn, in this order.
CALLS = [
    ("execute_shell_command", {"command": "pwd"}),
    ("execute_shell_command", {"command": "mkdir -p output/dd && echo x > output/dd/f.txt"}),
    ("execute_shell_command", {"command": "echo y > output/g.txt"}),
    ("execute_shell_command", {"command": "echo n > outside.txt"}),
    ("write_file", {"path": "output/w.txt", "content": "w"}),
    ("write_file", {"path": "other.txt", "content": "o"}),
    ("execute_shell_command", {"command": "cd output && echo z > h.txt && pwd"}),
    ("execute_shell_command", {"command": "echo q > ../outside2.txt"}),
    ("execute_shell_command", {"command": "echo r > dd/r.txt"}),
]


def turns(body):
    done = sum(1 for m in body["messages"] if m["role"] == "tool")
    if done == len(CALLS):
        return "done"
    name, args = CALLS[done]
    return {"role": "assistant", "content": None, "tool_calls": [{
        "id": f"c{done}", "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}]}


def make_project(root, llm_url):
    for d in ("agents", "pipelines", "output"):
        (root / d).mkdir(parents=True)
    (root / "project.yml").write_text(
        "name: away\n"
        f"llm:\n  provider: openai\n  model: m\n  base_url: \"{llm_url}\"\n"
        "store: \"sqlite:data/ev.db\"\n"
        "approvals: []\n"
        "policy:\n  enabled: true\n  allow: [\"echo *\", \"mkdir *\", \"cd *\", \"pwd\"]\n"
        "contracts:\n  file_write:\n    allowed_dirs: [\"./output\"]\n")
    (root / "agents" / "w.yml").write_text("name: w\nmax_iterations: 12\ntools: [execute_shell_command, write_file]\n")
    (root / "pipelines" / "p.yml").write_text("name: p\nsteps:\n  - id: s\n    agent: w\n    task: go\n")


def outcome(root):
    """The verdicts and results of the run's calls, the project's paths written <root>."""
    db = sqlite3.connect(root / "data" / "ev.db")
    try:
        rows = db.execute("SELECT kind_tag, data FROM events WHERE kind_tag IN "
                          "('intention_evaluated', 'tool_call_completed') ORDER BY rowid").fetchall()
    finally:
        db.close()
    out = []
    for tag, data in rows:
        d = json.loads(data)["kind"]["data"]
        out.append((tag, d.get("verdict", d.get("result"))))
    text = json.dumps(out)
    for place in {os.path.realpath(root), str(root)}:
        text = text.replace(place, "<root>")
    return json.loads(text)


@pytest.mark.parametrize("where", ["parent, -d relative", "parent, -d absolute", "elsewhere, -d through a link"])
def test_a_run_from_another_folder_judges_as_from_inside(tmp_path, where):
    with LlmStandIn(turns) as llm:
        inside = tmp_path / "inside" / "proj"
        make_project(inside, llm.base_url)
        r = subprocess.run([velk_command(), "run", "p"], cwd=inside, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        expected = outcome(inside)

        away = tmp_path / "away" / "proj"
        make_project(away, llm.base_url)
        start = tmp_path / "away"
        if where == "parent, -d relative":
            d = "proj"
        elif where == "parent, -d absolute":
            d = str(away)
        else:
            start = tmp_path / "elsewhere"
            start.mkdir()
            (start / "link").symlink_to(away)
            d = "link"
        r = subprocess.run([velk_command(), "run", "p", "-d", d], cwd=start, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        got = outcome(away)
        # Nothing of the project was made where velk started.
        assert sorted(os.listdir(start)) == (["link"] if d == "link" else ["proj"])
        events = subprocess.run([velk_command(), "events", "-d", d, "--raw"], cwd=start, capture_output=True,
                                text=True, timeout=60)
        stream = json.loads(events.stdout.splitlines()[0])["stream_id"]
        resume = subprocess.run([velk_command(), "resume", stream, "--from-step", "s", "--dry-run", "-d", d],
                                cwd=start, capture_output=True, text=True, timeout=60)
    # The table: each call's verdict and result, from inside and from away.
    assert got == expected, "\n".join(f"{a} | {b}" for a, b in zip(expected, got) if a != b)
    verdicts = [v for tag, v in expected if tag == "intention_evaluated"]
    assert verdicts[1:4] == ["approved", "approved",
                             "requires_approval: Redirection outside allowed paths: outside.txt"], verdicts
    assert (away / "output" / "g.txt").read_text() == "y\n" and (away / "output" / "w.txt").read_text() == "w"
    assert resume.returncode == 0 and stream in resume.stdout, resume.stdout + resume.stderr
    assert events.returncode == 0 and '"stream_id":"pipeline-p-' in events.stdout, events.stderr
