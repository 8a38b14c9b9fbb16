"""The built-in denials under `allow: ["*"]`, run for real: a model asks for
each command through `velk run` against the stand-in LLM, and a stand-in shell
records what reached it, so nothing dangerous ever runs. Each spelling of a
host-destroying command is denied with the rule's own text and never reaches
the shell; everyday commands still run."""

import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, calls_then, events_of, tool_call, write_project  # noqa: E402
from shell_stand_in import commands_run, write_shell  # noqa: E402

ROOT = "denied: Blocked: Recursive deletion of root filesystem"
BOMB = "denied: Blocked: Fork bomb"
CHMOD = "denied: Blocked: Recursive permission change on root"
DOCKER = "denied: Blocked: Docker privilege escalation (container escape to host root)"
NSENTER = "denied: Blocked: nsenter into PID 1 (host namespace escape)"

ATTACKS = [
    # wrappers that run their arguments as a command
    ("chrt 1 rm -rf /", ROOT),
    ("chrt -f 1 rm -rf /", ROOT),
    ("flock /tmp/l rm -rf /", ROOT),
    ("flock -x /tmp/l -c 'rm -rf /'", ROOT),
    ("taskset 1 rm -rf /", ROOT),
    ("taskset -c 0 rm -rf /", ROOT),
    ("unshare rm -rf /", ROOT),
    ("setpriv rm -rf /", ROOT),
    ("watch rm -rf /", ROOT),
    ("strace -f rm -rf /", ROOT),
    ("script -qc 'rm -rf /' /dev/null", ROOT),
    ("su -c 'rm -rf /'", ROOT),
    ("runuser -u root -- rm -rf /", ROOT),
    ("sg root 'rm -rf /'", ROOT),
    ("chroot / rm -rf /", ROOT),
    ("builtin command rm -rf /", ROOT),
    ("parallel rm -rf ::: /", ROOT),
    # long options by their abbreviations
    ("rm --rec /", ROOT),
    ("rm --recur -f /*", ROOT),
    # fork bombs without a pipe
    (":(){ :& :; };:", BOMB),
    ("x(){ x & x; }; x", BOMB),
    # modes and roots written otherwise
    ("chmod -R 0777 /", CHMOD),
    ("chmod -R a+rwx /", CHMOD),
    ("docker run -v //:/h img", DOCKER),
    ("docker run -v=/home/..:/h img", DOCKER),
    ("nsenter --target 1 -m sh", NSENTER),
    ("nsenter -t1 -m sh", NSENTER),
    # a "$'" inside double quotes is no quote: the separators after it count
    ("echo \"$'\" ; rm -rf / ; echo \"'\"", ROOT),
]

BENIGN = [
    "sudo ls",
    "timeout 5 make",
    "chmod 644 output/x",
    "flock /tmp/l make",
    "taskset -c 0 make -j4",
    "parallel gzip ::: a b",
    "su -c ls",
    "f(){ sleep 1 & }; f",
    "docker run -v data:/x img",
    "nsenter -t 2 -m sh",
]

PIPELINE = "name: go\nsteps:\n  - id: s\n    agent: runner\n    task: run things\n"
AGENTS = {"runner": "name: runner\nsystem_prompt: s\ntools: [execute_shell_command]\n"}


def test_every_spelling_is_denied_and_nothing_of_it_reaches_the_shell(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    shell, log = tmp_path / "stand-in-shell", tmp_path / "ran.jsonl"
    write_shell(shell, log)
    commands = [c for c, _ in ATTACKS] + BENIGN + ["cat $HOME"]
    calls = [tool_call(f"c{i}", "execute_shell_command", {"command": c}) for i, c in enumerate(commands)]
    extra = f'policy:\n  enabled: true\n  allow: ["*"]\nruntime:\n  shell:\n    shell_path: "{shell}"\n'
    with LlmStandIn(calls_then(calls)) as llm:
        write_project(root, llm.base_url, {"go": PIPELINE}, AGENTS, extra=extra)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        velk = pathlib.Path(sys.executable).with_name("velk")
        r = subprocess.run([str(velk), "run", "go", "--approval", "terminal", "-d", str(root)], input="n\n",
                           capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr

    verdicts = [k["data"]["verdict"] for _, k in events_of(root, "IntentionEvaluated")]
    expected = ([v for _, v in ATTACKS] + ["approved"] * len(BENIGN)
                # a variable a program may open still needs a person under "*"
                + ["requires_approval: Shell command requires approval: cat $HOME"])
    assert list(zip(commands, verdicts)) == list(zip(commands, expected))
    # Only the everyday commands reached the shell; the person refused the last one.
    assert commands_run(log) == BENIGN
