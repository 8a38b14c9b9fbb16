"""The `velk` command as a user runs it: streams and exit statuses of the
entry, and `cli_main` called from Python."""

import subprocess
import sys
import textwrap

import pytest
from cli_support import velk_command


def velk(*args, cwd=None, env=None):
    return subprocess.run([velk_command(), *args], capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=60)


def run_python(code, cwd=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd=cwd, timeout=60)


@pytest.mark.parametrize("args,needle", [
    (["--version"], "velk 0.5.1\n"),
    (["-V"], "velk 0.5.1\n"),
    (["--help"], "Usage: velk <COMMAND>"),
    (["help"], "Usage: velk <COMMAND>"),
    (["help", "run"], "Pipeline input in KEY=VALUE format (repeatable)"),
    (["run", "--help"], "Usage: velk run [OPTIONS] <PIPELINE>"),
    (["resume", "--help"], "DAG-descendants run from scratch"),
])
def test_help_and_version_exit_0_on_stdout(args, needle):
    r = velk(*args)
    assert r.returncode == 0
    assert needle in r.stdout
    assert r.stderr == ""


@pytest.mark.parametrize("args,needle", [
    ([], "Usage: velk <COMMAND>"),
    (["mcp"], "Usage: velk mcp <COMMAND>"),
    (["events", "--no-such-option"], "'--no-such-option'"),
    (["run"], "<PIPELINE>"),
    (["resume", "s1"], "--from-step <FROM_STEP>"),
    (["runs", "-l=-1"], "'-1'"),
    (["run", "--version"], "'--version'"),
    (["nosuch"], "'nosuch'"),
])
def test_usage_errors_exit_2_on_stderr(args, needle):
    r = velk(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert needle in r.stderr


def test_failed_command_prints_one_error_line_and_exits_1(tmp_path):
    r = velk("mcp", "probe", "fs", "--env", "=1", "--", "srv", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: --env key is empty in '=1'\n")


def test_cli_main_argument_errors_run_nothing(tmp_path):
    # The same process goes on after each TypeError, and init never ran.
    r = run_python("""
        import _velk_core
        for bad in ("velk init", {"velk": "init"}, ["velk", "init", 3]):
            try:
                _velk_core.cli_main(bad)
            except TypeError as e:
                print(type(bad).__name__, e)
        """, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "str argument 'args': Can't extract `str` to `Vec`",
        "dict argument 'args': 'dict' object cannot be converted to 'Sequence'",
        "list argument 'args': 'int' object cannot be converted to 'PyString'",
    ]
    assert not (tmp_path / "project.yml").exists()


def test_cli_main_success_returns_none_and_exits_end_the_process(tmp_path):
    r = run_python("""
        import atexit, _velk_core
        atexit.register(lambda: print("python exit handler"))
        print("result", _velk_core.cli_main(("velk", "init", "--name", "demo")), flush=True)
        _velk_core.cli_main(args=["velk", "--version"])
        print("not reached")
        """, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Initialized velk project 'demo'")
    assert "result None" in lines
    assert lines[-1] == "velk 0.5.1"
    assert "not reached" not in r.stdout and "python exit handler" not in r.stdout

    bad = run_python("""
        import _velk_core
        _velk_core.cli_main(["velk", "--bogus"])
        """)
    assert bad.returncode == 2
    assert "'--bogus'" in bad.stderr
