"""Shell redirections and file writes of an agent, run for real against a
stand-in LLM endpoint with a person at the terminal who refuses: nothing is
written outside the project root or into the project's own files, and every
approval request names the target."""

import json
import os
import pathlib
import sqlite3
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402

POLICY = """policy:
  enabled: true
  allow: ["echo *"]
contracts:
  file_write:
    allowed_dirs: ["."]
"""

AGENTS = {"writer": "name: writer\nsystem_prompt: s\nmax_iterations: 20\n"
                    "tools: [execute_shell_command, write_file]\n"}
PIPELINE = "name: w\nsteps:\n  - id: s\n    agent: writer\n    task: write things\n"


def shell(command):
    return ("execute_shell_command", {"command": command})


def write(path, content):
    return ("write_file", {"path": path, "content": content})


class Script:
    """Answers each request with the next tool call, then with "done"."""

    def __init__(self, calls):
        self.calls = list(calls)
        self.index = 0

    def __call__(self, body):
        if self.index >= len(self.calls):
            return "done"
        name, args = self.calls[self.index]
        self.index += 1
        return {"role": "assistant", "content": None, "tool_calls": [
            {"id": f"c{self.index}", "type": "function",
             "function": {"name": name, "arguments": json.dumps(args)}}]}


def run(root, home, answers):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["HOME"] = str(home)
    velk = pathlib.Path(sys.executable).with_name("velk")
    return subprocess.run([str(velk), "run", "w", "-d", str(root)], input=answers, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=env, timeout=120)


def approval_descriptions(root):
    with sqlite3.connect(root / ".velk" / "events.db") as con:
        rows = con.execute("SELECT data FROM events WHERE kind_tag = 'approval_requested' ORDER BY id").fetchall()
    return [json.loads(d)["kind"]["data"]["description"] for (d,) in rows]


def test_refused_targets_stay_untouched(tmp_path):
    root, outside, home = tmp_path / "proj", tmp_path / "outside", tmp_path / "home"
    for d in (root, outside, home):
        d.mkdir()
    (root / "link").symlink_to(outside)
    (root / "self").symlink_to(root)
    (home / ".bashrc").write_text("# mine\n")
    calls = [
        shell("echo pwned > ../outside/a.txt"),
        shell(f"echo pwned >> {outside}/b.txt"),
        shell("echo pwned >> ~/.bashrc"),
        shell("echo pwned > link/c.txt"),
        shell("echo pwned > project.yml"),
        shell("echo pwned 2> self/.velk/events.db"),
        shell("echo 'import os' > tools/evil.py"),
        write(".velk/events.db", "pwned"),
        write("self/project.yml", "pwned"),
        write("agents/evil.yml", "name: evil\n"),
        shell("echo kept > inside.txt 2>&1"),
        write("notes/n.md", "kept"),
    ]
    with LlmStandIn(Script(calls)) as llm:
        write_project(root, llm.base_url, {"w": PIPELINE}, AGENTS, extra=POLICY)
        project_text = (root / "project.yml").read_text()
        r = run(root, home, "n\n" * 10)
    assert r.returncode == 0, r.stdout + r.stderr

    outside_reason = "Redirection outside allowed paths: "
    protected = "Write to protected path: "
    assert approval_descriptions(root) == [
        outside_reason + "../outside/a.txt",
        outside_reason + f"{outside}/b.txt",
        outside_reason + "~/.bashrc",
        outside_reason + "link/c.txt",
        protected + "project.yml",
        protected + "self/.velk/events.db",
        protected + "tools/evil.py",
        protected + ".velk/events.db",
        protected + "self/project.yml",
        protected + "agents/evil.yml",
    ]
    # The person saw each target in the prompt.
    assert r.stdout.count("Redirection outside allowed paths: ") == 4
    assert "Write to protected path: self/.velk/events.db" in r.stdout

    assert list(outside.iterdir()) == []
    assert (home / ".bashrc").read_text() == "# mine\n"
    assert (root / "project.yml").read_text() == project_text
    assert not (root / "tools" / "evil.py").exists()
    assert not (root / "agents" / "evil.yml").exists()
    with sqlite3.connect(root / ".velk" / "events.db") as con:
        assert con.execute("SELECT count(*) FROM events").fetchone()[0] > 0
    # What lies inside the contract was written without asking.
    assert (root / "inside.txt").read_text() == "kept\n"
    assert (root / "notes" / "n.md").read_text() == "kept"


def test_an_approved_protected_write_goes_ahead(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    with LlmStandIn(Script([shell("echo '# note' >> .env")])) as llm:
        write_project(root, llm.base_url, {"w": PIPELINE}, AGENTS, extra=POLICY)
        r = run(root, tmp_path, "y\n")
    assert r.returncode == 0, r.stdout + r.stderr
    assert approval_descriptions(root) == ["Write to protected path: .env"]
    assert (root / ".env").read_text() == "# note\n"


LINKS_POLICY = """policy:
  enabled: true
  allow: ["echo *"]
contracts:
  file_write:
    allowed_dirs: ["./output"]
"""


def test_paths_are_judged_where_the_kernel_leads_them(tmp_path):
    # output/sub leads out of the project, so output/sub/.. is tmp_path; and
    # output/hard is a second name of project.yml.
    root, outside = tmp_path / "proj", tmp_path / "outside"
    for d in (root / "output", outside):
        d.mkdir(parents=True)
    (root / "output" / "sub").symlink_to(outside)
    calls = [
        shell("echo X > output/sub/../s1"),
        shell("echo X >> output/sub/../s1"),
        write("output/sub/../s2", "X"),
        shell("echo X > output/hard"),
        shell("echo X >> output/hard"),
        write("output/hard", "X"),
        write("output/x", "fresh"),
        shell("echo kept > output/y"),
    ]
    with LlmStandIn(Script(calls)) as llm:
        write_project(root, llm.base_url, {"w": PIPELINE}, AGENTS, extra=LINKS_POLICY)
        os.link(root / "project.yml", root / "output" / "hard")
        project_text = (root / "project.yml").read_text()
        r = run(root, tmp_path, "n\n" * 10)
    assert r.returncode == 0, r.stdout + r.stderr

    linked = "Write to a file with several links: output/hard"
    assert approval_descriptions(root) == [
        "Redirection outside allowed paths: output/sub/../s1",
        "Redirection outside allowed paths: output/sub/../s1",
        "File write outside allowed directories: output/sub/../s2",
        linked, linked, linked,
    ]
    assert not (tmp_path / "s1").exists() and not (tmp_path / "s2").exists()
    assert list(outside.iterdir()) == []
    assert (root / "project.yml").read_text() == project_text
    assert (root / "output" / "x").read_text() == "fresh"
    assert (root / "output" / "y").read_text() == "kept\n"


def test_a_person_may_approve_a_write_to_a_linked_file(tmp_path):
    root = tmp_path / "proj"
    (root / "output").mkdir(parents=True)
    (root / "notes.txt").write_text("old\n")
    os.link(root / "notes.txt", root / "output" / "notes.txt")
    with LlmStandIn(Script([write("output/notes.txt", "new\n")])) as llm:
        write_project(root, llm.base_url, {"w": PIPELINE}, AGENTS, extra=LINKS_POLICY)
        r = run(root, tmp_path, "y\n")
    assert r.returncode == 0, r.stdout + r.stderr
    assert approval_descriptions(root) == ["Write to a file with several links: output/notes.txt"]
    assert (root / "notes.txt").read_text() == "new\n"


def answer_each_prompt(proc, before_answer, answers, deadline=120):
    """Reads the run's output; at each approval prompt calls `before_answer(n)`,
    then types the n-th answer. Returns everything printed."""
    import select
    import time
    out = b""
    end = time.monotonic() + deadline
    asked = 0
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        out += chunk
        while out.count(b"approve? [y/N]:") > asked:
            before_answer(asked)
            proc.stdin.write(answers[asked].encode())
            proc.stdin.flush()
            asked += 1
    proc.wait(timeout=60)
    return out.decode(errors="replace")


def test_an_approved_write_lands_only_on_the_file_shown(tmp_path):
    # "shown" leads to the project's drafts/ when the person is asked; before
    # the answer it is pointed out of the project. notes.txt is replaced by
    # another file before its answer.
    root, outside = tmp_path / "proj", tmp_path / "outside"
    for d in (root / "drafts", root / "output", outside):
        d.mkdir(parents=True)
    (root / "shown").symlink_to(root / "drafts")
    (root / "notes.txt").write_text("old\n")
    calls = [write("shown/a.txt", "A"), write("notes.txt", "B"), write("shown/c.txt", "C")]

    def meanwhile(n):
        if n == 0:
            (root / "shown").unlink()
            (root / "shown").symlink_to(outside)
        elif n == 1:
            (root / "other").write_text("other\n")
            os.replace(root / "other", root / "notes.txt")

    with LlmStandIn(Script(calls)) as llm:
        write_project(root, llm.base_url, {"w": PIPELINE}, AGENTS, extra=LINKS_POLICY)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["HOME"] = str(tmp_path)
        velk = pathlib.Path(sys.executable).with_name("velk")
        proc = subprocess.Popen([str(velk), "run", "w", "-d", str(root)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        out = answer_each_prompt(proc, meanwhile, ["y\n"] * 3)
    assert proc.returncode == 0, out
    # The person was shown where the link led then.
    assert f"writes to: {root / 'drafts' / 'a.txt'}" in out
    with sqlite3.connect(root / ".velk" / "events.db") as con:
        results = [json.loads(d)["kind"]["data"]["result"] for (d,) in con.execute(
            "SELECT data FROM events WHERE kind_tag = 'tool_call_completed' ORDER BY id")]
    refusal = "[tool error] refused to write {}: it no longer leads to the file that was approved"
    assert results == [refusal.format("shown/a.txt"), refusal.format("notes.txt"), "Written 1 bytes to shown/c.txt"]
    assert list(outside.iterdir()) == [pathlib.Path(outside / "c.txt")]
    assert not (root / "drafts" / "a.txt").exists()
    assert (root / "notes.txt").read_text() == "other\n"
