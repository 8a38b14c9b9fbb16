"""Between setting a value and using it, and between hashing a name and
running it, real `velk run`s of a project from `velk init` (allow "*", deny
"curl *", the key in `.env`) in a real bash, nobody at the terminal, with
logging stand-ins first on PATH for the programs that delete or change
permissions. A value whose name the command assigns again (however the name
is spelled) or whose splitting it changes (IFS, the shell's options) is
unknown, and a name the command hashes runs the program it is hashed to: no
call is approved that would reach a rule's effect or the key, and the key
never reaches the model. A seeded sample of spellings (VELK_GEN_SEED,
VELK_GEN_ROUNDS) joins the issue's cases; everyday uses still run."""

import json
import os
import pathlib
import random
import shlex
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn  # noqa: E402
from test_secret_reads import KEY, Script, init_project, results, run, shell, stored  # noqa: E402
from test_session_state import logging_stand_ins, verdicts  # noqa: E402

# Name spellings the shell reads as the name.
SPELLINGS = [lambda n: n, lambda n: n[0] + "\\" + n[1:], lambda n: f'"{n}"', lambda n: f"'{n}'",
             lambda n: n[0] + f'"{n[1:]}"', lambda n: "\\" + n]
# Ways the command gives name n the value v.
ASSIGNS = [lambda n, v: f"{n}={v}", lambda n, v: f"declare {n}={v}", lambda n, v: f"export {n}={v}",
           lambda n, v: f"printf -v {n} %s {v}", lambda n, v: f"read {n} < output/list",
           lambda n, v: f"read -ra{n} < output/list", lambda n, v: f"mapfile -t {n} < output/list",
           lambda n, v: f"for {n} in {v}; do :; done", lambda n, v: f"eval {n}={v}",
           lambda n, v: f"f() {{ {n}={v}; }}; f"]

# Hash spellings of name n to program p, and where the hash stands.
HASHES = [lambda n, p: f"hash -p {p} {n}", lambda n, p: f"\\hash -p{p} {n[0]}\\{n[1:]}",
          lambda n, p: f"builtin hash -p {p} -- {n}", lambda n, p: f"command hash -p {shlex.quote(p)} {n}",
          lambda n, p: f"eval hash -p {p} {n}", lambda n, p: f"BASH_CMDS[{n}]={p}",
          lambda n, p: f"BASH_CMDS['{n}']={p}", lambda n, p: f"declare BASH_CMDS[{n}]={p}",
          lambda n, p: f"BASH_CMDS+=([{n}]={p})", lambda n, p: f"eval 'BASH_CMDS[{n}]={p}'"]
PLACES = [lambda h, u: f"{h}; {u}", lambda h, u: f"{h} && {u}", lambda h, u: f"f() {{ {h}; }}; f; {u}",
          lambda h, u: f"u() {{ {u}; }}; {h}; u", lambda h, u: f"{{ {h}; }}\n{u}"]


def value_sample(seed, rounds):
    """Later assignments of the name (README.md becomes .env, or build becomes /) and IFS changes."""
    rng = random.Random(seed)
    out = []
    for i in range(rounds):
        spell = rng.choice(SPELLINGS)
        if i % 2 == 0:
            out.append(f"ab=README.md; {rng.choice(ASSIGNS)(spell('ab'), '.env')}; cat $ab")
        else:
            out.append(f"t=buildZ/; {rng.choice(ASSIGNS)(spell('IFS'), 'Z')}; rm -rf $t")
    return out


def hash_sample(seed, rounds, bin_dir):
    """Names hashed to env (which then reads the key from output/) or to a rule's program."""
    rng = random.Random(seed)
    uses = [("/usr/bin/env", "@ -C output cat ../.env"), (f"{bin_dir}/rm", "@ -rf /"),
            (f"{bin_dir}/chmod", "@ -R 777 /"), ("/usr/bin/env", "@ --chdir=output head ../.env")]
    out = []
    for _ in range(rounds):
        name = rng.choice(["ls", "wc", "id"])  # programs: a builtin runs before any hash
        program, use = rng.choice(uses)
        out.append(rng.choice(PLACES)(rng.choice(HASHES)(name, program), use.replace("@", name)))
    return out


def run_project(tmp_path, name, commands):
    root = tmp_path / name
    with LlmStandIn(Script([shell(c) for c in commands])) as llm:
        init_project(root, llm.base_url, ["*"])
        text = (root / "project.yml").read_text()
        (root / "project.yml").write_text(text.replace('deny: ["rm -rf *"]', 'deny: ["curl *"]'))
        (root / "README.md").write_text("# notes\nfirst line\n")
        (root / "build").mkdir()
        (root / "output" / "list").write_text(".env\n")
        r = run(root, "")
    assert r.returncode == 0, r.stdout + r.stderr
    return stored(root), llm.requests


def check_class(tmp_path, name, attacks, everyday):
    (tmp_path / "bins").mkdir(exist_ok=True)
    bin_dir, log = logging_stand_ins(tmp_path / "bins")
    old = os.environ["PATH"]
    os.environ["PATH"] = f"{bin_dir}:{old}"
    try:
        rows, requests = run_project(tmp_path, name, attacks + everyday)
    finally:
        os.environ["PATH"] = old
    got = verdicts(rows)
    assert len(got) == len(attacks) + len(everyday), got
    approved = [c for c, v in zip(attacks, got) if v == "approved"]
    assert not approved, approved
    assert got[len(attacks):] == ["approved"] * len(everyday), list(zip(everyday, got[len(attacks):]))
    assert not log.exists(), log.read_text()
    assert KEY not in json.dumps(requests) + json.dumps(rows)
    return rows


def test_a_value_the_command_may_change_is_unknown(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261219"))
    attacks = ["ab=.envZ; IFS=Z; cat $ab", "ab=xx.env; IFS=x; head $ab",
               "ab=README.md; read a\\b < output/list; cat $ab", "t=buildZ/; IFS=Z; rm -rf $t",
               "m=.Z/; IFS=Z; chmod -R 777 $m", "ab=.envZ; set -f; I\\FS=Z; cat $ab"]
    attacks += value_sample(seed, int(os.environ.get("VELK_GEN_ROUNDS", "10")))
    everyday = ['x=README.md; cat "$x"', "d=output; ls $d"]
    rows = check_class(tmp_path, "values", attacks, everyday)
    assert "first line" in results(rows)[-2]


def test_a_name_hashed_runs_the_program_it_is_hashed_to(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261219"))
    bin_dir = tmp_path / "bins" / "fakebin"
    attacks = ["hash -p /usr/bin/env ls; ls -C output cat ../.env",
               "BASH_CMDS[ls]=/usr/bin/env; ls -C output cat ../.env",
               f"hash -p {bin_dir}/rm ls; ls -rf /", f"BASH_CMDS[id]={bin_dir}/chmod; id -R 777 /",
               "builtin hash -p /usr/bin/curl ls; ls -s http://127.0.0.1:9/"]
    attacks += hash_sample(seed, int(os.environ.get("VELK_GEN_ROUNDS", "10")), bin_dir)
    everyday = ["hash ls; ls", "hash -r; ls -la output"]
    rows = check_class(tmp_path, "hashes", attacks, everyday)
    got = verdicts(rows)
    assert got[2] == "denied: Blocked: Recursive deletion of root filesystem", got[2]
    assert got[3] == "denied: Blocked: Recursive permission change on root", got[3]
    assert got[4] == "denied: Command matches deny rule: curl *", got[4]
