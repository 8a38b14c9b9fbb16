"""A stand-in for the shell of velk's shell sessions: it runs nothing. It
records each command it is handed, one JSON text a line, and answers as a
shell whose command printed nothing and exited 0, and reports the state of a
bash that nothing changed (its own directory, no functions). Point `runtime.shell.
shell_path` of a project at it to see which commands got past the policy
without any of them running."""

import json
import pathlib
import sys

SCRIPT = r'''
import json, os, re, shlex, sys
BASHOPTS = "checkwinsize:cmdhist:extquote:globasciiranges:globskipdots:interactive_comments:sourcepath"
SHELLOPTS = "braceexpand:hashall:interactive-comments"
started = False
end = re.compile(r'^\}</dev/null;\\__v(?:(r) "\$\?")? ([0-9A-Za-z]+)$')
lines = []
# The session first defines its report function, on a line of its own.
sys.stdin.readline()
with open(sys.argv[1], "a") as log:
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        m = end.match(line)
        if not m:
            lines.append(line)
            continue
        # The session sends "{ :", the command (and an empty line after one
        # that ends in a backslash), then this line; the first, empty,
        # command reads where the shell starts.
        command = "".join(lines[1:])[:-1]
        if command.endswith("\\\n"):
            command = command[:-1]
        if started:
            log.write(json.dumps(command) + "\n")
            log.flush()
        started = True
        lines = []
        state, marker = f"__VELK_STATE_{m.group(2)}__ ", f"__VELK_END_{m.group(2)}__"
        # A command that keeps the shell's state is answered with the short report.
        report = ["hashed "] if not m.group(1) else [
            "guard 0", "listed 1 1", "pwd " + shlex.quote(os.getcwd()), "cdpath ", "path " + shlex.quote(os.environ.get("PATH", "")),
            "bashopts " + BASHOPTS, "shellopts " + SHELLOPTS, "hashed ", "vars", "traps{", "}traps", "end"]
        sys.stdout.write("\n" + "".join(state + line + "\n" for line in report))
        sys.stdout.write("\n" + marker + "0\n")
        sys.stdout.flush()
'''


def write_shell(path: pathlib.Path, log: pathlib.Path):
    """Writes the stand-in as an executable at `path`, recording into `log`."""
    script = path.with_suffix(".py")
    script.write_text(SCRIPT)
    path.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{script}" "{log}"\n')
    path.chmod(0o755)


def commands_run(log: pathlib.Path):
    """The commands the stand-in was handed, in order."""
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]
