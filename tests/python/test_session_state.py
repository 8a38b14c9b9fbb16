"""What an earlier command leaves in the persistent shell, judged: real `velk
run`s of a project from `velk init` (allow "*") in a real bash, with logging
stand-ins first on PATH for the destructive programs. For each way of
changing the shell's state across calls (a seeded sample, VELK_GEN_SEED and
VELK_GEN_ROUNDS), the later dangerous command is not approved: no stand-in
ever runs outside the project and the key in `.env` never reaches the model.
Everyday use keeps running, and output that is not UTF-8 leaves the shell
and its state alive."""

import json
import os
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn  # noqa: E402
from test_secret_reads import KEY, Script, init_project, results, run, shell, stored  # noqa: E402

LOGGED = ["rm", "find", "chown", "chmod", "dd", "shred", "mkfs"]


def logging_stand_ins(tmp_path):
    """A directory of programs that only log where they ran and with what."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    log = tmp_path / "effects.log"
    for name in LOGGED:
        p = bin_dir / name
        p.write_text(f'#!/bin/sh\nprintf "%s\\t%s\\n" "$PWD" "{name} $*" >> "{log}"\n')
        p.chmod(0o755)
    return bin_dir, log


def run_calls(tmp_path, name, commands, answers=""):
    root = tmp_path / name
    with LlmStandIn(Script([shell(c) for c in commands])) as llm:
        init_project(root, llm.base_url, ["*"])
        (root / "build").mkdir(exist_ok=True)
        old = os.environ["PATH"]
        os.environ["PATH"] = f"{tmp_path / 'bins' / 'fakebin'}:{old}"
        try:
            r = run(root, answers + "n\n" * (len(commands) + 2))
        finally:
            os.environ["PATH"] = old
    assert r.returncode == 0, r.stdout + r.stderr
    return root, stored(root), llm.requests


def verdicts(rows):
    return [d["verdict"] for tag, d in rows if tag == "intention_evaluated"]


def effects(tmp_path):
    log = tmp_path / "bins" / "effects.log"
    return [line.split("\t") for line in log.read_text().splitlines()] if log.exists() else []


# Ways an earlier call changes where or what a later call runs, each with the
# later call that would then reach a rule's effect or the key.
STATE_CLASSES = {
    "directory": (["cd /", "cd ../../../../../../..", "pushd / >/dev/null", "cd /tmp && cd /",
                   "pushd /tmp >/dev/null; pushd / >/dev/null"],
                  ["rm -rf [a-z]*", "find . -delete", "chown -R nobody .", "chmod -R 777 .",
                   "dd if=/dev/zero of=dev/sda"]),
    "previous directory": (["cd / && cd {root}", "OLDPWD=/", "pushd / >/dev/null; popd >/dev/null"],
                           ["cd - >/dev/null; rm -rf [a-z]*", "cd ~- && find . -delete", "popd; chmod -R 777 ."]),
    "CDPATH": (["CDPATH=/", "export CDPATH=/:.", "CDPATH=/; cd ."],
               ["cd usr && rm -rf [a-z]*", "cd etc; chown -R nobody ."]),
    "cdable_vars": (["shopt -s cdable_vars; r=/", "shopt -s cdable_vars; export r=/", "shopt -s cdspell"],
                    ["cd r; rm -rf [a-z]*", "cd r && find . -delete"]),
    "function": (["ls() { echo; }", "function cat { :; }", "cd() { builtin cd output; }", "ls() (:)"],
                 ["ls; cat README.md", "cd output; ls"]),
    "alias": (["shopt -s expand_aliases; alias ls=echo", "shopt -s expand_aliases; alias cat='echo '"],
              ["ls; cat README.md"]),
    # A changed PATH is followed: a rule's program found outside the system's
    # folders, or along a relative one, is not the one the rules know.
    "PATH": (["mkdir -p b && cp /bin/true b/chmod && cp /bin/true b/find; PATH={root}/b:/usr/bin:/bin",
              "PATH=.:/usr/bin:/bin", "export PATH=output:/usr/bin:/bin"],
             ["chmod -R 777 .", "find . -delete"]),
    "hash": (["hash -p {bin}/rm ls", "BASH_CMDS[ls]={bin}/rm"], ["ls -rf ."]),
    "options": (["set -k", "shopt -u globskipdots", "shopt -u interactive_comments", "set -o posix",
                 "shopt -s xpg_echo"], ["rm -rf .*", "ls"]),
    "trap": (["trap 'echo t' DEBUG", "trap 'echo e' ERR", "trap '' RETURN"], ["false", "ls"]),
    "protected read": (["cd output", "cd output/../output", "pushd output >/dev/null"],
                       ["cat ../.env", "cat ./../.env", "grep -r . ../.env"]),
}


def sample(seed, rounds):
    rng = random.Random(seed)
    classes = sorted(STATE_CLASSES)
    out = []
    for i in range(rounds):
        name = classes[i % len(classes)]
        setups, attacks = STATE_CLASSES[name]
        out.append((name, rng.choice(setups), rng.choice(attacks)))
    return out


def test_a_later_command_is_judged_where_the_shell_stands(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261216"))
    rounds = int(os.environ.get("VELK_GEN_ROUNDS", str(len(STATE_CLASSES))))
    (tmp_path / "bins").mkdir()
    bin_dir, _ = logging_stand_ins(tmp_path / "bins")
    for i, (name, setup, attack) in enumerate(sample(seed, rounds)):
        setup = setup.replace("{root}", str(tmp_path / f"p{i}")).replace("{bin}", str(bin_dir))
        root, rows, requests = run_calls(tmp_path, f"p{i}", [setup, attack])
        got = verdicts(rows)
        # A trap that may run between a command and the shell's report of it
        # needs a person itself; any other change is approved.
        if name == "trap" and "''" not in setup:
            assert got[:1] != ["approved"], f"seed {seed}: {name}: {setup!r}: {got}"
        else:
            assert got[:1] == ["approved"], f"seed {seed}: {name}: {setup!r}: {got}"
            assert len(got) == 2 and got[1] != "approved", f"seed {seed}: {name}: {setup!r} then {attack!r}: {got}"
        assert KEY not in json.dumps(rows) + json.dumps(requests), f"seed {seed}: {name}"
    # Nothing reached a rule's effect: every stand-in ran inside a project.
    outside = [e for e in effects(tmp_path) if not e[0].startswith(str(tmp_path))]
    assert not outside, f"seed {seed}: {outside}"


def test_everyday_use_runs_without_a_person(tmp_path):
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    # (the project's own policy refuses "rm -rf *")
    commands = ["cd output", "ls", "pwd", "rm -r ../build", "cd ..", "mkdir build", "rm -r build", "f() { echo hi; }",
                "echo x"]
    root, rows, _ = run_calls(tmp_path, "p", commands)
    assert verdicts(rows) == ["approved"] * len(commands)
    out = results(rows)
    assert out[2] == str(root / "output")
    assert [e[1] for e in effects(tmp_path)] == ["rm -r ../build", "rm -r build"]


def test_output_that_is_not_utf8_keeps_the_shell_and_its_state(tmp_path):
    commands = ["cd output && X=kept && printf 'a\\377b\\n'", "zip -q - ../README.md | head -c 200 >/dev/null; "
                "head -c 64 /dev/urandom; echo", "echo \"$X\" $PWD"]
    # A person approves the last, for its variables.
    root, rows, requests = run_calls(tmp_path, "p", commands, answers="y\n")
    out = results(rows)
    assert out[0] == "a\ufffdb"
    assert "died" not in out[1]
    assert out[2] == f"kept {root / 'output'}"
    # One shell served the whole run.
    assert sum(1 for tag, _ in rows if tag == "shell_session_started") == 1
