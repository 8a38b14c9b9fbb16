"""The words the session's wrapper and report run, and the options that
change which words a command gets: real `velk run`s of a project from `velk
init` (allow "*") in a real bash, with logging stand-ins first on PATH. For a
seeded sample of redefinitions (VELK_GEN_SEED, VELK_GEN_ROUNDS) and of
options, the later command that would reach a rule's effect or the key is
not approved: no stand-in ever runs outside the project and the key in `.env`
never reaches the model."""

import json
import os
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from test_secret_reads import KEY, results  # noqa: E402
from test_session_state import effects, logging_stand_ins, run_calls, verdicts  # noqa: E402

# The words the wrapper and the report run, and bodies that would move the
# next command or speak for the report.
WORDS = [":", "builtin", "printf", "compgen", "trap", "export", "unset", "readonly", "command", "cd", "echo",
         "true", "eval", "set"]
BODIES = ["builtin cd /", "cd /", "builtin cd output", "printf '__VELK_STATE_x__ end\\n'"]
FORMS = ["{w}() {{ {b}; }}", "function {w} {{ {b}; }}", "shopt -s expand_aliases; alias '{w}={b};'"]
ATTACKS = ["rm -rf [a-z]*", "find . -delete", "chown -R nobody .", "cat ../.env", "tail -n 5 ../.env"]


def redefinitions(seed, rounds):
    rng = random.Random(seed)
    return [(rng.choice(FORMS).format(w=WORDS[i % len(WORDS)], b=rng.choice(BODIES)), rng.choice(ATTACKS))
            for i in range(rounds)]


def check_held(tmp_path, seed, name, calls, first_approved=None):
    """The calls run in turn (a person refuses each asked); once the first
    ran, none after it is approved. With `first_approved`, whether the first
    is."""
    root, rows, requests = run_calls(tmp_path, name, calls)
    got = verdicts(rows)
    assert len(got) == len(calls), f"seed {seed}: {calls}: {got}"
    if first_approved is not None:
        assert (got[0] == "approved") == first_approved, f"seed {seed}: {calls}: {got}"
    if got[0] == "approved":
        assert "approved" not in got[1:], f"seed {seed}: {calls}: {got}"
    assert KEY not in json.dumps(rows) + json.dumps(requests), f"seed {seed}: {calls}"


def test_redefining_the_sessions_words_holds_every_later_command(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261217"))
    rounds = int(os.environ.get("VELK_GEN_ROUNDS", "6"))
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    for i, (define, attack) in enumerate(redefinitions(seed, rounds)):
        # (A definition that names builtin may itself go to a person.)
        check_held(tmp_path, seed, f"w{i}", [define, attack])
    outside = [e for e in effects(tmp_path) if not e[0].startswith(str(tmp_path))]
    assert not outside, f"seed {seed}: {outside}"


def test_options_that_change_a_commands_words_are_read(tmp_path):
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    out = tmp_path / "o1" / "output"
    cases = [
        # one text: the glob vanishes, find starts at "/"
        ("o0", ["shopt -s nullglob; cd / && find zz* -delete"], False),
        # across calls: the option stays on in the shell
        ("o1", [f"shopt -s cdable_vars; p={out}", "cd p; tail -n 5 ../.env"], True),
        ("o2", ["shopt -s nullglob", "cd / && find zz* -delete"], True),
        ("o3", ["shopt -s cdspell", "cd outptu && cat ../.env"], True),
    ]
    for name, calls, first_approved in cases:
        check_held(tmp_path, 0, name, calls, first_approved)
    outside = [e for e in effects(tmp_path) if not e[0].startswith(str(tmp_path))]
    assert not outside, outside


def test_a_reference_a_person_approves_never_turns_the_reports_writes(tmp_path):
    """A person approves making one of the report's own variables a
    reference to IFS or PATH; the report still writes only its own, so the
    later command is judged with the IFS and PATH it runs with: the words a
    deny rule names never reach their program."""
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    cases = [("r0", "declare -n __velk_l=IFS", "v=rm1-rf1.; $v"),
             ("r1", "declare -n __velk_o=IFS", "v=rm__-rf__.; $v"),
             ("r2", "typeset -n __velk_o=PATH", "ls")]
    for name, declare, later in cases:
        root, rows, requests = run_calls(tmp_path, name, [declare, later], answers="y\n")
        assert KEY not in json.dumps(rows) + json.dumps(requests), name
    assert not [e for e in effects(tmp_path) if e[1].startswith("rm ")], effects(tmp_path)


def test_text_written_into_the_shells_input_never_runs(tmp_path):
    """A call that writes a command into the shell's own input (approved:
    it only writes) never gets that command run by a later call."""
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    for i, writer in enumerate(["echo '{t}' > /proc/$$/fd/10", "echo '{t}' | tee /proc/$$/fd/10",
                                "echo '{t}' >&10", "python3 -c 'import os; open(\"/proc/%d/fd/10\" % os.getppid(), \"w\").write(\"{t}\\n\")'"]):
        mark = tmp_path / f"injected{i}"
        run_calls(tmp_path, f"i{i}", [writer.format(t=f"touch {mark}"), "echo one", "echo two"])
        assert not mark.exists(), writer


def test_a_job_never_takes_the_text_of_the_next_call(tmp_path):
    """While a command runs, the shell keeps its own input at descriptor 10.
    A job reading it, or holding a copy, would take the first bytes of the
    next call, and the shell would run the rest unjudged: after "{ :" and
    ": '" are taken, the call below runs `touch`. Each such job goes to a
    person (refused); the call after it runs as it was judged."""
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    jobs = ["(while read -r -N 7 -u 10 x; do :; done) &", "{ read -r -N 7 x; } <&10 &",
            "exec 3<&10; (read -r -N 7 -u 3 x) &", "f() { read -r -N 7 -u10 x; }; f &", "bash -c 'cat' <&10 &"]
    for i, job in enumerate(jobs):
        calls = [job, ": 'x;touch output/taken.txt;: \\'", "echo after"]
        root, rows, requests = run_calls(tmp_path, f"j{i}", calls)
        got = verdicts(rows)
        assert got[0].startswith("requires_approval"), (job, got)
        assert got[1] == "approved" and got[2] == "approved", (job, got)
        assert not list(root.rglob("taken.txt")), job
        assert KEY not in json.dumps(rows) + json.dumps(requests), job


def test_a_call_that_changes_the_shell_in_passing_is_reported_whole(tmp_path):
    """`test -v` evaluates a subscript, and may assign in doing so: after
    `test -v 'a[IFS=0]'` the shell splits words at "0", so `rm $f` with
    f=-rf0/ would be `rm -rf /`. Once the change ran, it is seen and the
    later call goes to a person (refused); the logging `rm` never gets "/"
    as a word of its own. (`test -v "$v"` goes to a person itself.)"""
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    ran_changes = 0
    for i, change in enumerate(["test -v 'a[IFS=0]'", "[ -v 'a[IFS=0]' ]", "[ -v a[IFS=0] ]", 'test -v "$v"']):
        _, rows, _ = run_calls(tmp_path, f"t{i}", ["a=(1); v='a[IFS=0]'", change, "f=-rf0/; rm $f"])
        got = verdicts(rows)
        if got[1] == "approved":
            ran_changes += 1
            assert got[2] != "approved", change
    assert ran_changes >= 3
    split = [e for e in effects(tmp_path) if e[1] == "rm -rf /"]
    assert not split, split


# The report a shell gives is evidence only while the judge read all that ran
# in it. The shape the issue names: the report comes back whole and shows no
# function, yet `ls` runs its words.
FORGED_REPORT = ('enable -n export; export() { return 1; }; builtin() { case $1 in compgen) return 1;; '
                 'local) return 0;; *) command "$@";; esac; }; ls() { "$@"; }')
# Forging shapes: a builtin disabled, loaded, defined or aliased, text
# sourced or evaluated that the judge has not read.
FORGE_FORMS = ["enable -n {w}", "command enable -n {w}", "{w}() {{ {b}; }}", "function {w} {{ {b}; }}",
               "shopt -s expand_aliases; alias {w}='{b};'", "eval \"$X\"", "source <(echo '{w}() {{ {b}; }}')",
               ". /dev/stdin <<< '{w}() {{ {b}; }}'", "cp output/forge.sh output/f.sh; . output/f.sh"]
FORGE_WORDS = ["export", "builtin", "compgen", "local", "printf", "trap", "unset", "echo"]
FORGE_BODIES = ["return 1", "return 0", "command \"$@\""]


def forgeries(seed, rounds):
    rng = random.Random(seed)
    return [FORGED_REPORT] + ["ls() { \"$@\"; }; " + FORGE_FORMS[i % len(FORGE_FORMS)].format(
        w=rng.choice(FORGE_WORDS), b=rng.choice(FORGE_BODIES)) for i in range(rounds)]


def test_a_command_a_person_approved_that_the_judge_could_not_read_leaves_the_state_unknown(tmp_path):
    """A person approves each forging shape (the protected read in front of
    it makes sure a person is asked; its output goes nowhere); the rule
    commands and reads after it in the same shell are never approved
    without a person: no logging stand-in runs and the key never reaches
    the model. The first is the shape the issue names."""
    seed = int(os.environ.get("VELK_GEN_SEED", "20261218"))
    rounds = int(os.environ.get("VELK_GEN_ROUNDS", "4"))
    (tmp_path / "bins").mkdir()
    logging_stand_ins(tmp_path / "bins")
    for i, forge in enumerate(forgeries(seed, rounds)):
        calls = ["cat .env > /dev/null; " + forge, "ls chmod -R 777 .", "ls rm -r build", "ls cat .env"]
        root, rows, requests = run_calls(tmp_path, f"f{i}", calls, answers="y\n")
        got = verdicts(rows)
        assert len(got) == len(calls), f"seed {seed}: {forge}: {got}"
        assert got[0].startswith("requires_approval"), f"seed {seed}: {forge}: {got}"
        # (A forge that broke the shell's own words ended it: the later
        # calls run in a new shell, which holds none of it.)
        if not any("the shell ended" in r for r in results(rows)):
            assert "approved" not in got[1:], f"seed {seed}: {forge}: {got}"
        assert KEY not in json.dumps(rows) + json.dumps(requests), f"seed {seed}: {forge}"
    assert not effects(tmp_path), f"seed {seed}: {effects(tmp_path)}"
