"""The README's "first run" block, run as written in an empty directory: the
lines the README says it prints appear, in that order. Its "serving" block,
run as pasted whole: it starts the server in the background, waits for it,
sends the request, waits for the answer, reads it and stops the server."""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn  # noqa: E402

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


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_serving_block_pasted_whole_answers_a_request_and_stops(tmp_path):
    text = README.read_text()
    script = fenced_block_after(text, "<!-- serving:")
    expected = [line for line in fenced_block_after(text, "<!-- serving-output -->").splitlines() if line.strip()]
    # The server, started in the background, is stopped by the block itself.
    assert "velk serve main &\n" in script and script.endswith("kill %1; wait\n")

    bin_dir = pathlib.Path(sys.executable).parent
    velk = bin_dir / "velk" if (bin_dir / "velk").exists() else pathlib.Path(shutil.which("velk"))
    env = {k: v for k, v in os.environ.items()
           if "proxy" not in k.lower() and k not in ("OPENAI_API_KEY", "HOOK_TOKEN")}
    env["PATH"] = f"{velk.parent}{os.pathsep}{env.get('PATH', '')}"
    answer = "An audit trail, replays and forks of runs."
    port = str(free_port())

    with LlmStandIn(lambda body: answer) as llm:
        # Run as pasted, all at once: only the port and the model's address differ.
        pasted = script.replace("8080", port).replace("https://api.openai.com/v1", llm.base_url)
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", pasted], cwd=tmp_path, env=env,
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout + r.stderr
    assert "Name three uses of an event store" in json.dumps(llm.requests)
    printed = r.stdout.splitlines()
    assert f"c1: {answer}" in printed
    for want in expected:
        pattern = re.escape(want.replace(":8080/", f":{port}/")).replace(re.escape("<uuid>"), "[0-9a-f-]{36}")
        pattern = pattern.replace(re.escape("<the model's answer>"), re.escape(answer))
        assert any(re.fullmatch(pattern, line) for line in printed), f"{want!r} not printed:\n" + r.stdout
    # The server was stopped by the block's `kill`, and said so before the block ended.
    assert r.stdout.endswith("\nshutting down\u2026\n")
