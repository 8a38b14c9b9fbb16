"""`.env` loading as the command line does it: the process environment wins,
then the file in the --dir directory, then the one in the current directory;
unreadable or malformed files are ignored, keeping the lines before a fault."""

import os
import subprocess
import sys
import textwrap

import pytest

NAMES = ["VELK_T_ENV", "VELK_T_BOTH", "VELK_T_DIR", "VELK_T_CWD", "VELK_T_AFTER"]


def run_with_env_files(tmp_path, dir_env, cwd_env, preset=None, args=("pipelines",)):
    project, cwd = tmp_path / "project", tmp_path / "cwd"
    (project / "pipelines").mkdir(parents=True)
    cwd.mkdir()
    for where, content in ((project, dir_env), (cwd, cwd_env)):
        if isinstance(content, bytes):
            (where / ".env").write_bytes(content)
        elif content == "<directory>":
            (where / ".env").mkdir()
        elif content is not None:
            (where / ".env").write_text(content)
    env = {k: v for k, v in os.environ.items() if k not in NAMES}
    env.update(preset or {})
    # The variables are read back through the C library: os.environ is a
    # snapshot taken when the interpreter started.
    code = textwrap.dedent(f"""
        import ctypes, _velk_core
        _velk_core.cli_main(["velk", *{list(args)!r}, "-d", {str(project)!r}])
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        for name in {NAMES!r}:
            value = getenv(name.encode())
            print(name, value.decode() if value is not None else "<unset>")
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=cwd, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    return dict(line.split(" ", 1) for line in r.stdout.splitlines() if line.startswith("VELK_T_"))


@pytest.mark.parametrize("dir_env,cwd_env,preset,expected", [
    # Environment beats the --dir file, which beats the current directory's.
    ("VELK_T_ENV=dir\nVELK_T_BOTH=dir\nVELK_T_DIR=d\n", "VELK_T_ENV=cwd\nVELK_T_BOTH=cwd\nVELK_T_CWD=c\n",
     {"VELK_T_ENV": "env"}, {"VELK_T_ENV": "env", "VELK_T_BOTH": "dir", "VELK_T_DIR": "d", "VELK_T_CWD": "c"}),
    # No file anywhere: nothing set.
    (None, None, None, {}),
    # A malformed third line: the two lines before it stay set, the rest is dropped.
    ("VELK_T_DIR=1\nVELK_T_BOTH=2\nthis is not a pair\nVELK_T_AFTER=3\n", "VELK_T_CWD=c\n", None,
     {"VELK_T_DIR": "1", "VELK_T_BOTH": "2", "VELK_T_CWD": "c"}),
    # An unreadable file (a directory) and bytes that are not UTF-8.
    ("<directory>", b"VELK_T_CWD=c\nVELK_T_AFTER=\xff\n", None, {"VELK_T_CWD": "c"}),
])
def test_env_file_precedence_and_faults(tmp_path, dir_env, cwd_env, preset, expected):
    got = run_with_env_files(tmp_path, dir_env, cwd_env, preset)
    assert {k: v for k, v in got.items() if v != "<unset>"} == expected
