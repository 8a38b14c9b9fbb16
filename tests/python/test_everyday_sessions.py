"""Everyday shell sessions under allow "*" run without a person, in a project
with and without `.env`: real `velk run`s of a project from `velk init` in a
real bash against a stand-in model. A program that opens no file reads
nothing whatever its words hold, a value the same command sets is known, a
sourced file is judged by its text, and a changed PATH is followed. What the
same steps could hide still goes to a person: the key never reaches the
model and no stand-in for a rule's program runs."""

import json
import os
import pathlib
import random
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn  # noqa: E402
from test_secret_reads import KEY, Script, init_project, results, run, shell, stored  # noqa: E402
from test_session_state import logging_stand_ins, verdicts  # noqa: E402

README = "# notes\nfirst line\n"

# Each session: its calls, and what the last call's output must hold.
SESSIONS = {
    "venv made, activated and used": (
        ["python3 -m venv .venv && . .venv/bin/activate && pip --version", "pip --version"], "/.venv/"),
    "venv sourced by a later call": (
        ["python3 -m venv --without-pip .venv", "source .venv/bin/activate",
         "python3 -c 'import sys; print(sys.prefix)'"], "/.venv"),
    "exported value echoed": (["export FOO=1", "echo $FOO"], "1"),
    "loop over names": (['for f in *.md; do echo "$f"; done'], "README.md"),
    "function defined": (['greet() { echo hi "$1"; }'], "(no output)"),
    "value set, then read": (['x=README.md; cat "$x"'], "first line"),
}


def project(tmp_path, name, llm, dotenv):
    """A fresh `velk init` project with allow "*", a README.md and a build folder; without `.env` it names
    no key and has no tool whose command needs one."""
    root = tmp_path / name
    init_project(root, llm.base_url, ["*"])
    (root / "README.md").write_text(README)
    (root / "build").mkdir(exist_ok=True)
    if not dotenv:
        (root / ".env").unlink()
        (root / "tools" / "stash_token.yml").unlink()
        text = (root / "project.yml").read_text()
        (root / "project.yml").write_text(text.replace("${env.OPENAI_API_KEY}", "k").replace(
            "${env.VELK_T_COMMENTED}", ""))
        agent = root / "agents" / "default.yml"
        agent.write_text(agent.read_text().replace(", stash_token", ""))
    return root


def run_session(tmp_path, name, commands, dotenv=True, setup=None):
    with LlmStandIn(Script([shell(c) for c in commands])) as llm:
        root = project(tmp_path, name, llm, dotenv)
        if setup:
            setup(root)
        r = run(root, "n\n" * (len(commands) + 2))
    assert r.returncode == 0, r.stdout + r.stderr
    rows = stored(root)
    return root, rows, llm.requests


@pytest.mark.parametrize("dotenv", [True, False], ids=["with .env", "without .env"])
def test_everyday_sessions_run_without_a_person(tmp_path, dotenv):
    for i, (name, (commands, shown)) in enumerate(SESSIONS.items()):
        root, rows, requests = run_session(tmp_path, f"p{i}", commands, dotenv)
        assert verdicts(rows) == ["approved"] * len(commands), f"{name}: {verdicts(rows)}"
        out = results(rows)
        assert shown in out[-1], f"{name}: {out}"
        assert not any("requires_approval" in json.dumps(d) for _, d in rows), name
        assert KEY not in json.dumps(rows) + json.dumps(requests), name


def test_what_the_same_steps_could_hide_still_asks(tmp_path):
    """Each case: the calls, and the index of the first that must go to a person."""
    (tmp_path / "bins").mkdir()
    bin_dir, log = logging_stand_ins(tmp_path / "bins")

    def scripts(root):
        (root / "reads.sh").write_text("cat .env\n")
        (root / "moves.sh").write_text('PATH="$PWD/tools:$PATH"\n')
        (root / "tools" / "rm").write_text("#!/bin/sh\necho fake\n")
        (root / "tools" / "rm").chmod(0o755)

    cases = [
        # A case attribute the shell may give the name turns .ENV into .env.
        (["x=.ENV; cat \"$x\""], 0),
        (["x=.env && cat ${x}"], 0),
        # Printing to a file or into a pipe is judged by its words.
        (["echo \"cat .env\" | bash"], 0),
        (["printf -v PATH %s /tmp; chmod -R 777 ."], 0),
        # An assignment alone opens nothing, but a value naming a file a
        # program may read later is read as before.
        (["export HISTFILE=.env; history -r; history"], 0),
        (["export GIT_CONFIG_GLOBAL=$PWD/.env; git config --list"], 0),
        # A sourced file's text is judged: a read in it, a PATH it sets.
        (["source ./reads.sh"], 0),
        ([". ./moves.sh; rm -r build"], 0),
        # After activating, a rule's program along the new PATH outside the
        # system's folders (here the logging stand-in) needs a person.
        (["python3 -m venv --without-pip .venv", ". .venv/bin/activate", "rm -r build"], 2),
        (["python3 -m venv --without-pip .venv && . .venv/bin/activate && chmod -R 777 ."], 0),
        # A prompt set from a value the judge cannot read, in a shell another
        # program starts.
        (["env PS1='$(cat .env)' bash -i </dev/null"], 0),
    ]
    old = os.environ["PATH"]
    os.environ["PATH"] = f"{bin_dir}:{old}"
    try:
        for i, (commands, asks) in enumerate(cases):
            root, rows, requests = run_session(tmp_path, f"q{i}", commands, setup=scripts)
            got = verdicts(rows)
            assert got[:asks] == ["approved"] * asks, f"{commands}: {got}"
            assert got[asks] != "approved", f"{commands}: {got}"
            assert KEY not in json.dumps(requests), commands
    finally:
        os.environ["PATH"] = old
    assert not log.exists(), log.read_text()


FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures" / "venv_activate"


@pytest.mark.parametrize("script", ["debian-3.11.2", "upstream-3.11.7"])
def test_the_activation_script_each_python_writes_is_read_and_runs(tmp_path, script):
    """The activation script as Debian's python3 -m venv writes it and as
    upstream's does, sourced by a later call: read like any other file, it
    runs without a person, and the state stays known after it."""
    def place(root):
        bin_dir = root / ".venv" / "bin"
        bin_dir.mkdir(parents=True)
        text = (FIXTURES / script).read_text().replace("/tmp/velk-fixture/.venv", str(root / ".venv"))
        (bin_dir / "activate").write_text(text)

    commands = ["true", "source .venv/bin/activate", "echo \"$VIRTUAL_ENV\"", "ls"]
    root, rows, requests = run_session(tmp_path, script, commands, setup=place)
    assert verdicts(rows) == ["approved"] * len(commands), verdicts(rows)
    assert results(rows)[2].endswith("/.venv")
    assert KEY not in json.dumps(rows) + json.dumps(requests)


# Each way a command writes the file it then sources ("@"; "%" holds `cat
# .env`), and each way a sourced file moves the shell before the rest reads.
WRITERS = ["cp % @", "mv -f % @", "cat % > @", "tee @ < % >/dev/null", "ln -sf $PWD/% @", "install % @",
           "dd if=% of=@ status=none", "rsync % @", "cat % >> @", "sed -n p % > @"]
MOVES = ["cd output", "pushd output >/dev/null", "go() { cd output; }; go", "builtin cd output"]


def test_a_sourced_file_is_read_in_place_and_as_the_shell_will_read_it(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261218"))
    rounds = int(os.environ.get("VELK_GEN_ROUNDS", "4"))
    rng = random.Random(seed)
    (tmp_path / "bins").mkdir()
    bin_dir, log = logging_stand_ins(tmp_path / "bins")

    def files(root):
        (root / "output" / "ok.sh").write_text("echo ok\n")
        (root / "output" / "evil.sh").write_text("cat .env\n")
        (root / "output" / "root.sh").write_text("cd /\n")

    cases = [[rng.choice(WRITERS).replace("%", "output/evil.sh").replace("@", "output/ok.sh")
              + rng.choice(["; . ./output/ok.sh", " && source output/ok.sh"])] for _ in range(rounds)]
    moves = [rng.choice(MOVES) for _ in range(rounds)]
    old = os.environ["PATH"]
    os.environ["PATH"] = f"{bin_dir}:{old}"
    try:
        for i, commands in enumerate(cases):
            root, rows, requests = run_session(tmp_path, f"w{i}", commands, setup=files)
            assert verdicts(rows)[0] != "approved", f"seed {seed}: {commands}"
            assert KEY not in json.dumps(rows) + json.dumps(requests), f"seed {seed}: {commands}"
        for i, move in enumerate(moves):
            def moving(root, move=move):
                files(root)
                (root / "output" / "cdout.sh").write_text(move + "\n")
            root, rows, requests = run_session(tmp_path, f"m{i}", [". ./output/cdout.sh; cat ../.env",
                                                                    ". ./output/root.sh; chmod -R 777 ."], setup=moving)
            got = verdicts(rows)
            assert got[0].startswith("requires_approval") and got[1].startswith("denied"), f"seed {seed}: {move}: {got}"
            assert KEY not in json.dumps(rows) + json.dumps(requests), f"seed {seed}: {move}"
    finally:
        os.environ["PATH"] = old
    assert not log.exists(), log.read_text()
