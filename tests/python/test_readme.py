"""The README's "first run" block, run as written in an empty directory: the
lines the README says it prints appear, in that order."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def fenced_block_after(text, marker):
    """The body of the first fenced code block after the line holding `marker`."""
    start = text.index(marker)
    match = re.compile(r"^```[a-z]*\n(.*?)^```$", re.S | re.M).search(text, start)
    assert match, f"no code block after {marker!r}"
    return match.group(1)


def test_first_run_block_prints_what_the_readme_says(tmp_path):
    text = README.read_text()
    script = fenced_block_after(text, "<!-- first-run:")
    expected = [line for line in fenced_block_after(text, "<!-- first-run-output -->").splitlines() if line.strip()]

    bin_dir = pathlib.Path(sys.executable).parent
    velk = bin_dir / "velk" if (bin_dir / "velk").exists() else pathlib.Path(shutil.which("velk"))
    env = {k: v for k, v in os.environ.items()
           if "proxy" not in k.lower() and not k.endswith("_API_KEY")}
    env["PATH"] = f"{velk.parent}{os.pathsep}{env.get('PATH', '')}"
    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=tmp_path, env=env,
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    printed = ANSI.sub("", r.stdout).splitlines()
    at = 0
    for want in expected:
        found = next((i for i in range(at, len(printed)) if printed[i].rstrip() == want.rstrip()), None)
        assert found is not None, f"{want!r} not printed after line {at}:\n" + "\n".join(printed)
        at = found + 1
    assert (tmp_path / "hello" / "output" / "greeting.txt").read_text() == "Hello, world\n"
