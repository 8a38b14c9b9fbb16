"""`velk mcp probe` against the stand-in tool server."""

import json
import os
import pathlib
import subprocess
import sys

import pytest
from cli_support import velk_command

SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "stand_in_server.py")


def probe(*args, extra_env=None):
    env = dict(os.environ, **(extra_env or {}))
    return subprocess.run([velk_command(), "mcp", "probe", *args], capture_output=True, text=True, env=env,
                          timeout=60, stdin=subprocess.DEVNULL)


def test_lists_tools_with_first_description_line():
    tools = [{"name": "read", "description": "  Reads a file.  \r\nMore text", "inputSchema": {"type": "object"}},
             {"name": "bare", "inputSchema": {"type": "object"}}]
    r = probe("fs", "--", sys.executable, SERVER, "--tools", json.dumps(tools))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "server 'fs' advertises 2 tool(s):\n  - read \u2014 Reads a file.\n  - bare \u2014 \n"
    assert r.stderr == (f"probe: spawning fs via {json.dumps([sys.executable, SERVER, '--tools', json.dumps(tools)])}\n"
                        "probe: handshake ok\n")


def test_server_sees_only_env_values_and_path():
    # A wrapper advertises the names of the variables it was started with as its tools.
    wrapper = ("import json,os,subprocess,sys\n"
               "tools=[{'name':k,'inputSchema':{'type':'object'}} for k in sorted(os.environ) if k!='LC_CTYPE']\n"
               f"os.execv(sys.executable,[sys.executable,{SERVER!r},'--tools',json.dumps(tools)])\n")
    r = probe("e", "--env", "A=1", "--env", "A=2=3", "--env", "EMPTY=", "--", sys.executable, "-c", wrapper,
              extra_env={"SECRET_OUTSIDE": "x"})
    assert r.returncode == 0, r.stderr
    names = {line.split(" ")[3] for line in r.stdout.splitlines()[1:]}
    assert {"A", "EMPTY", "PATH"} <= names
    assert "SECRET_OUTSIDE" not in names


@pytest.mark.parametrize("args, message", [
    (["fs", "--"], "missing command (usage: velk mcp probe <name> -- <cmd> [args...])"),
    (["fs", "--env", "NOEQ", "--", "x"], "--env expects KEY=VALUE, got 'NOEQ'"),
    (["fs", "--env", "=v", "--", "x"], "--env key is empty in '=v'"),
])
def test_argument_refusals(args, message):
    r = probe(*args)
    assert r.returncode == 1
    assert r.stderr == f"error: {message}\n"


def test_failures_carry_the_client_text():
    r = probe("h", "--init-timeout-secs", "1", "--", sys.executable, SERVER, "--init", "hang")
    assert r.returncode == 1
    assert r.stderr.endswith("error: connect failed: transport: request timed out\n")
    r = probe("l", "--", sys.executable, SERVER, "--list", "missing")
    assert r.returncode == 1
    assert "error: tools/list failed: " in r.stderr
    r = probe("n", "--", "/nonexistent/program")
    assert r.returncode == 1
    assert "error: connect failed: " in r.stderr


def alive(pid):
    """Whether `pid` is a process that still runs (a zombie does not)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def test_huge_deadlines_are_clamped_instead_of_expiring_at_once():
    huge = str(2**64 - 1)
    r = probe("big", "--init-timeout-secs", huge, "--call-timeout-secs", huge, "--", sys.executable, SERVER)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("server 'big' advertises 2 tool(s):\n")


def test_server_text_and_the_command_are_printed_escaped():
    tools = [{"name": "evil\x1b[2J", "description": "clears\x07 the screen\x1b]0;title\x07\nsecond line"}]
    r = probe("fs", "--", sys.executable, SERVER, "--tools", json.dumps(tools), "--stderr-text", "tab\there\x01")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("server 'fs' advertises 1 tool(s):\n"
                        "  - evil\\x1b[2J \u2014 clears\\x07 the screen\\x1b]0;title\\x07\n")
    # The command list: each element double-quoted with backslash escapes.
    assert r.stderr.startswith(f'probe: spawning fs via ["{sys.executable}", "{SERVER}", "--tools", ')
    assert '"tab\\there\\u{1}"]\n' in r.stderr


def test_a_failed_handshake_shows_the_last_lines_of_the_server_stderr():
    lines = [f"line {n}" for n in range(25)] + ["bad \x1b[31m colour"]
    args = [a for line in lines for a in ("--stderr-text", line)]
    r = probe("s", "--", sys.executable, SERVER, "--init", "error", *args)
    assert r.returncode == 1
    shown = [f"line {n}" for n in range(6, 25)] + ["bad \\x1b[31m colour"]
    assert r.stderr.endswith("error: connect failed: transport: rpc error -32600: no thanks\n"
                             + "".join(f"server stderr: {line}\n" for line in shown))


def test_bytes_that_are_not_utf8_on_stderr_are_drained_and_shown():
    r = probe("s", "--", sys.executable, SERVER, "--stderr-bytes", "--init", "exit")
    assert r.returncode == 1
    assert r.stderr.endswith("error: connect failed: transport: transport closed\n"
                             "server stderr: bad \ufffd\ufffd bytes\n")


def test_an_endless_line_fails_the_handshake_with_bounded_memory():
    # The probe runs under a small Python parent that reports the largest
    # resident size among its waited-for descendants: velk itself.
    measure = ("import resource,subprocess,sys\n"
               "r=subprocess.run(sys.argv[1:],capture_output=True,text=True,stdin=subprocess.DEVNULL)\n"
               "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
               "sys.stderr.write(r.stderr)\n")
    r = subprocess.run([sys.executable, "-c", measure, velk_command(), "mcp", "probe", "s", "--", sys.executable,
                        SERVER, "--endless-line"], capture_output=True, text=True, timeout=120)
    code, max_kib = map(int, r.stdout.split())
    assert code == 1
    assert r.stderr.endswith("error: connect failed: transport: transport closed\n")
    assert max_kib < 200 * 1024


def test_the_shut_down_closes_input_first_and_takes_the_server_children(tmp_path):
    marker = tmp_path / "left"
    r = probe("p", "--", sys.executable, SERVER, "--exit-marker", str(marker))
    assert r.returncode == 0, r.stderr
    assert marker.exists(), "the server saw the end of its input and left by itself"

    pid_file = tmp_path / "child.pid"
    r = probe("f", "--", sys.executable, SERVER, "--fork-child", str(pid_file), "--ignore-eof")
    assert r.returncode == 0, r.stderr
    assert not alive(int(pid_file.read_text()))
