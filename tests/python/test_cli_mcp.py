"""`velk mcp probe` against the stand-in tool server."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "stand_in_server.py")


def velk_command():
    beside = pathlib.Path(sys.executable).with_name("velk")
    return str(beside) if beside.exists() else shutil.which("velk")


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
