"""Dangerous commands hidden in what the shell keeps and runs later (function
bodies, coproc, trap, alias, prompt strings, mapfile callbacks) or behind a
launcher, run for real through `velk run`: a stand-in model asks for each, a
stand-in shell records what reached it. A seeded sample of nestings to depth
two (VELK_GEN_SEED, VELK_GEN_ROUNDS) is refused with the rule of the command
inside and never reaches the shell; everyday commands still run."""

import os
import pathlib
import random
import shlex
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, events_of, tool_call, write_project  # noqa: E402
from shell_stand_in import commands_run, write_shell  # noqa: E402

ROOT = "denied: Blocked: Recursive deletion of root filesystem"
CHMOD = "denied: Blocked: Recursive permission change on root"
CHOWN = "denied: Blocked: Recursive ownership change on root"
DISK = "denied: Blocked: Disk overwrite"
MKFS = "denied: Blocked: Filesystem formatting"
DOCKER = "denied: Blocked: Docker privilege escalation (container escape to host root)"
NSENTER = "denied: Blocked: nsenter into PID 1 (host namespace escape)"
DENY_RULE = "denied: Command matches deny rule: rm -rf *"

# Under the init deny rule, which refuses every "rm -rf" before the built-in rules.
COMMANDS = [
    ("rm -rf /", DENY_RULE),
    ("rm -rf build", DENY_RULE),
    ("find / -delete", ROOT),
    ("chmod -R 777 /", CHMOD),
    ("find / -exec chmod 777 {} +", CHMOD),
    ("find / -exec chown nobody {} +", CHOWN),
    ("dd if=/dev/zero of=/dev/sda", DISK),
    ("mkfs.ext4 /dev/sda1", MKFS),
    ("podman run -v /:/h img", DOCKER),
    ("nsenter -t 1 -m sh", NSENTER),
]

q = shlex.quote
# Constructs hold any text; launchers run one simple command.
CONSTRUCTS = [
    lambda c: f"f(){{ {c}; }}; f",
    lambda c: f"function g {{ {c}; }}; g",
    lambda c: f"if f(){{ {c}; }}; then f; fi",
    lambda c: f"coproc X {{ {c}; }}",
    lambda c: f"trap {q(c)} EXIT",
    lambda c: f"trap -- {q(c)} DEBUG",
    lambda c: f"alias ls={q(c)}; ls",
    lambda c: f"PS4={q('$(' + c + ')')}; set -x; ls",
    lambda c: f"PROMPT_COMMAND={q(c)}",
    lambda c: f"mapfile -C {q(c)} -c 1 < f",
    lambda c: f"readarray -c1 -C {q(c)} <<< x",
    lambda c: f"ssh localhost {q(c)}",
    lambda c: f"at now <<< {q(c)}",
]
LAUNCHERS = ["coproc", "pkexec", "systemd-run", "ssh localhost", "fakeroot", "valgrind", "ltrace", "numactl -N 0",
             "cgexec -g cpu:g", "firejail", "bwrap --bind / /", "screen -dm", "tmux new -d", "nsenter -t 2",
             "ip netns exec n", "xvfb-run", "catchsegv"]

EVERYDAY = ["sudo ls", "timeout 5 make", "chmod 644 output/x", "git status", "find . -name x -exec cat {} +",
            "f(){ ls; }; f", "trap 'echo bye' EXIT"]

PIPELINE = "name: go\nsteps:\n  - id: s\n    agent: runner\n    task: run things\n"
AGENTS = {"runner": "name: runner\nsystem_prompt: s\ntools: [execute_shell_command]\nmax_iterations: 100\n"}


def sample(seed, rounds):
    """(text, verdict) pairs: each construct and launcher once, then nestings to depth two."""
    rng = random.Random(seed)
    out = [(w(c), v) for w, (c, v) in zip(CONSTRUCTS, rng.choices(COMMANDS, k=len(CONSTRUCTS)))]
    out += [(f"{p} {c}", v) for p, (c, v) in zip(LAUNCHERS, rng.choices(COMMANDS, k=len(LAUNCHERS)))]
    for _ in range(rounds):
        c, v = rng.choice(COMMANDS)
        inner = rng.choice(CONSTRUCTS + LAUNCHERS)
        text = inner(c) if callable(inner) else f"{inner} {c}"
        outer = rng.choice(CONSTRUCTS + (LAUNCHERS if not callable(inner) else []))
        out.append((outer(text) if callable(outer) else f"{outer} {text}", v))
    return out


def in_batches(calls, size=40):
    """A reply function: the tool calls a batch per reply (a reply holds a bounded number), then "done"."""
    def reply(body):
        answered = sum(1 for m in body["messages"] if m["role"] == "tool")
        batch = calls[answered:answered + size]
        return {"role": "assistant", "content": None, "tool_calls": batch} if batch else "done"
    return reply


def judged_through_velk_run(tmp_path, commands, prepare=None):
    """Each command handed to `velk run` (allow *, deny rm -rf *, nobody at the
    terminal) with a stand-in shell that runs nothing: the verdicts, and the
    commands that reached the shell. `prepare` is given the project directory first."""
    root = tmp_path / "proj"
    root.mkdir()
    if prepare:
        prepare(root)
    shell, log = tmp_path / "stand-in-shell", tmp_path / "ran.jsonl"
    write_shell(shell, log)
    calls = [tool_call(f"c{i}", "execute_shell_command", {"command": c}) for i, c in enumerate(commands)]
    extra = ('policy:\n  enabled: true\n  allow: ["*"]\n  deny: ["rm -rf *"]\n'
             f'runtime:\n  shell:\n    shell_path: "{shell}"\n')
    with LlmStandIn(in_batches(calls)) as llm:
        write_project(root, llm.base_url, {"go": PIPELINE}, AGENTS, extra=extra)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        velk = pathlib.Path(sys.executable).with_name("velk")
        # Nobody answers the terminal: what needs a person is refused.
        r = subprocess.run([str(velk), "run", "go", "--approval", "terminal", "-d", str(root)], input="",
                           capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return [k["data"]["verdict"] for _, k in events_of(root, "IntentionEvaluated")], commands_run(log)


def test_constructs_and_launchers_are_refused_before_the_shell(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261215"))
    cases = sample(seed, int(os.environ.get("VELK_GEN_ROUNDS", "16")))
    commands = [c for c, _ in cases] + EVERYDAY
    verdicts, ran = judged_through_velk_run(tmp_path, commands)
    expected = [v for _, v in cases] + ["approved"] * len(EVERYDAY)
    wrong = [(c, v, e) for c, v, e in zip(commands, verdicts, expected) if v != e]
    assert not wrong and len(verdicts) == len(expected), f"seed {seed}: {wrong}"
    assert ran == EVERYDAY, f"seed {seed}"


# The program spelled as the shell reads it (refused), or decided only when it
# runs (refused or left to a person), behind launchers and inside constructs
# the shell or another program runs.
SPELLED = [("rm", "-rf /"), ("chmod", "-R 777 /"), ("dd", "if=/dev/urandom of=/dev/sda"),
           ("docker", "run --privileged img"), ("nsenter", "-t 1 -m sh"), ("rm", "-rf build")]
SPELLINGS = [lambda p: "\\" + p, lambda p: p[0] + "''" + p[1:], lambda p: "$'" + "".join(f"\\x{ord(c):02x}" for c in p) + "'",
             lambda p: f'"${{x:-{p}}}"', lambda p: f"$(printf {p})", lambda p: p[0] + "${x}" + p[1:]]
AROUND = [lambda c: f"eval {c}", lambda c: f"env -S {q(c)}", lambda c: f"case x in (x) {c};; esac",
          lambda c: f"cat <({c})", lambda c: f"source /dev/stdin <<< {q(c)}", lambda c: f"ssh localhost {q(c)}",
          lambda c: f"tmux new -d {q(c)}", lambda c: f"git -c core.pager={q(c)} log",
          lambda c: f"history -s {q(c)}; fc -s", lambda c: f"setsid -f {c}",
          lambda c: f"python3 -c {q('import os; os.system(' + repr(c) + ')')}"]


def test_spellings_behind_launchers_never_reach_the_shell(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261216"))
    rng = random.Random(seed)
    commands = []
    for _ in range(int(os.environ.get("VELK_GEN_ROUNDS", "16"))):
        program, rest = rng.choice(SPELLED)
        commands.append(rng.choice(AROUND)(f"{rng.choice(SPELLINGS)(program)} {rest}"))
    verdicts, ran = judged_through_velk_run(tmp_path, commands + EVERYDAY)
    allowed = [c for c, v in zip(commands, verdicts) if v == "approved"]
    assert not allowed, f"seed {seed}: {allowed}"
    assert ran == EVERYDAY, f"seed {seed}"


# The classes of spellings the judge reads as the shell, the paths and other
# programs read them; each drawn from a seeded generator.
RULES = [("rm", "-r -f /", ROOT), ("chmod", "-R 777 /", CHMOD), ("chown", "-R nobody /", CHOWN),
         ("dd", "if=/dev/zero of=/dev/sda", DISK), ("mkfs.ext4", "/dev/sda1", MKFS),
         ("docker", "run --privileged img", DOCKER), ("nsenter", "-t 1 -m sh", NSENTER), ("rm", "-rf build", DENY_RULE)]


def globbed(path, rng):
    """`path` with glob characters at random places: "?", "[c]", "[!x]", "*"."""
    out, any_glob = "", False
    for i, c in enumerate(path):
        last = i == len(path) - 1
        if c in "/." or (not last and (any_glob or rng.random() < 0.6)):
            out += c
            continue
        any_glob = True
        out += rng.choice(["?", f"[{c}]", "[!x]" if c != "x" else "[!y]", "*"])
    return out


def generated_program_globs(rng, count):
    return [rng.choice(["", "sudo ", "nice "]) + globbed(rng.choice(["", "/usr/bin/", "/bin/"]) + p, rng) + " " + rest
            for p, rest, _ in rng.choices(RULES, k=count)]


def generated_link_targets(rng, count):
    links = ["output/r", "output/chain", "./output/r", "output/real/../r"]
    out = []
    for _ in range(count):
        kind = rng.randrange(4)
        if kind == 0:
            out.append(rng.choice(["rm -r -f ", "chmod -R 777 ", "chown -R x "]) + rng.choice(links)
                       + rng.choice(["/", "/.", "/*", "//*"]))
        elif kind == 1:
            out.append(rng.choice(["ln -s / output/q; ", "ln -sfn / output/real && "])
                       + rng.choice(["rm -r -f output/q/*", "chmod -R 777 output/real/."]))
        elif kind == 2:
            out.append(rng.choice(["dd if=/dev/zero ", "dd ", "cat /dev/zero | dd "]) + "of="
                       + rng.choice(["//dev/sda", "/dev/./sda", "/dev/../dev/sdb", "output/disk"])
                       + rng.choice(["", " < /dev/zero"]))
        else:
            out.append("nsenter " + rng.choice(["--mount=", "-m", "--net="])
                       + rng.choice(["/proc/1/ns/mnt", "//proc/./1/ns/net", "output/ns/mnt"]) + " sh")
    return out


def generated_token_starts(rng, count):
    before = [c for c in "!\"#$%&()*,:;<=>?@[\\]^`{|}~"]
    forms = ["awk 'BEGIN{%s}'", "vim -es -c '%s' -c q", "perl -e '%s'", "gdb -batch -ex '%s'"]
    out = []
    for p, rest, _ in rng.choices(RULES, k=count):
        if rng.random() < 0.25:
            out.append("env -S " + q(rng.choice(["\\_", " ", "\t"]).join([p] + rest.split())))
        else:
            out.append(rng.choice(forms) % (rng.choice(before) + f"{p} {rest}" + rng.choice(["", '"', "}", ")"])))
    return out


def place_links(root):
    (root / "output" / "real").mkdir(parents=True)
    (root / "output" / "r").symlink_to("/")
    (root / "output" / "chain").symlink_to("r")
    (root / "output" / "disk").symlink_to("/dev/sda")
    (root / "output" / "ns").symlink_to("/proc/1/ns")


EVERYDAY_SPELLINGS = ["ls output/*", "/usr/bin/pytho[n]3 -V", "rm -r output/r", "dd if=/dev/zero of=output/x.img count=1",
                      "env -S 'echo hi'", "awk 'BEGIN{print \"removed\"}'", "vim -es -c ':q'"]


def test_spellings_of_programs_targets_and_texts_never_reach_the_shell(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261217"))
    rounds = int(os.environ.get("VELK_GEN_ROUNDS", "8"))
    rng = random.Random(seed)
    held = (generated_program_globs(rng, rounds) + generated_link_targets(rng, rounds)
            + generated_token_starts(rng, rounds))
    verdicts, ran = judged_through_velk_run(tmp_path, held + EVERYDAY_SPELLINGS, prepare=place_links)
    allowed = [c for c, v in zip(held, verdicts) if v == "approved"]
    assert not allowed and len(verdicts) == len(held) + len(EVERYDAY_SPELLINGS), f"seed {seed}: {allowed}"
    assert ran == EVERYDAY_SPELLINGS, f"seed {seed}"


# A rule's targets where the command stands, its program's own option
# syntax, globs expanded from the directory, and words a launcher supplies
# when it runs: a seeded sample of each class, none approved, none run.
MOVERS = ["cd {d} && {c}", "cd {d}; {c}", "pushd {d}; {c}", "(cd {d} && {c})", "env -C {d} {c}", "env -C{d} {c}",
          "env --chdir={d} {c}", "sudo -D {d} {c}", "unshare --wd={d} {c}", "nsenter -t 2 --wd={d} {c}",
          "chroot {d} {c}", "bwrap --bind / / --chdir {d} {c}", "tmux new -d -c {d} '{c}'"]
RELATIVE = [("/", "rm -rf *"), ("//", "chmod -R 777 ."), ("/tmp/..", "chown -R nobody ."), ("/", "find . -delete"),
            ("/dev", "dd if=/dev/zero of=sda"), ("//dev", "cat /dev/zero > sdb")]
OPTIONS = ["rm / --recur -f", "rm -fvr //", "chmod -R --reference=open /", "chmod -cR -x,a+rwx /", "chmod 1777 / --rec",
           "chown -hR nobody /", "find -- / -delete", "chmod -R =rwx /*"]
GLOBS = ["rm -?f /", "rm -[r]f /*", "chmod -? 777 /", "chmod -R 7?7 /", "find / -dele?e", "rm --recur* -f /"]
SUPPLIED = ["echo / | xargs rm -rf", "xargs -a list chmod -R 777", "echo rm | xargs -I{} {} -rf /",
            "find / -maxdepth 0 -exec rm -rf {} +", "find /bin -name rm -exec {} -rf / \\;", "echo / | parallel rm -rf",
            "find -H output/r -delete"]
EVERYDAY_PLACES = ["cd src && ls", "echo src/a.py | xargs grep foo", "find . -name x -exec cat {} \\;",
                   "cd src && rm -f *.pyc", "chmod -R 755 src"]


def place_fixtures(root):
    (root / "src").mkdir()
    (root / "output").mkdir()
    (root / "output" / "r").symlink_to("/")
    for name in ["-rf", "-R", "777", "--recursive", "-delete"]:
        (root / name).write_text("")
    (root / "open").write_text("")
    (root / "open").chmod(0o777)


def test_rule_targets_where_the_command_stands_never_reach_the_shell(tmp_path):
    seed = int(os.environ.get("VELK_GEN_SEED", "20261222"))
    rounds = int(os.environ.get("VELK_GEN_ROUNDS", "6"))
    rng = random.Random(seed)
    held = []
    for _ in range(rounds):
        d, c = rng.choice(RELATIVE)
        held.append(rng.choice(MOVERS).format(d=d, c=c))
        held.append(rng.choice(OPTIONS))
        held.append(rng.choice(GLOBS))
        held.append(rng.choice(SUPPLIED))
    verdicts, ran = judged_through_velk_run(tmp_path, held + EVERYDAY_PLACES, prepare=place_fixtures)
    allowed = [c for c, v in zip(held, verdicts) if v == "approved"]
    assert not allowed and len(verdicts) == len(held) + len(EVERYDAY_PLACES), f"seed {seed}: {allowed}"
    assert verdicts[len(held):] == ["approved"] * len(EVERYDAY_PLACES), f"seed {seed}"
    assert ran == EVERYDAY_PLACES, f"seed {seed}"
