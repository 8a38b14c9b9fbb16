"""The README's "first run" block, run as written in an empty directory: the
lines the README says it prints appear, in that order. Its "serving" block,
run as a person runs it: the server started in the background, the request
sent once it listens, the answer read once it is written, the server stopped."""

import ctypes
import json
import os
import pathlib
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import time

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


class ClosedAfterWrite:
    """Waits, without polling, until a file of `directory` is closed after a
    write (inotify IN_CLOSE_WRITE)."""

    IN_CLOSE_WRITE = 0x00000008

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert libc.inotify_add_watch(self.fd, os.fsencode(directory), self.IN_CLOSE_WRITE) >= 0

    def wait(self, name, timeout=60):
        deadline = time.monotonic() + timeout  # a guard against a hang only
        while True:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, f"{name} was never written"
            data = os.read(self.fd, 65536)
            at = 0
            while at < len(data):
                _wd, _mask, _cookie, length = struct.unpack_from("iIII", data, at)
                written = data[at + 16:at + 16 + length].rstrip(b"\0")
                at += 16 + length
                if written == os.fsencode(name):
                    return

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def test_serving_block_answers_a_request_and_stops_on_sigterm(tmp_path):
    text = README.read_text()
    lines = fenced_block_after(text, "<!-- serving:").splitlines()
    expected = [line for line in fenced_block_after(text, "<!-- serving-output -->").splitlines() if line.strip()]
    # The block's parts: the set-up, `velk serve ... &`, the curl command,
    # then reading the answer and stopping the server.
    serve_at = next(i for i, line in enumerate(lines) if line.startswith("velk serve "))
    curl_end = next(i for i in range(serve_at + 1, len(lines)) if not lines[i].endswith("\\"))
    assert lines[serve_at].endswith(" &") and lines[serve_at + 1].startswith("curl ")
    assert lines[curl_end + 1:] == ["cat answers.txt", "kill %1"]

    bin_dir = pathlib.Path(sys.executable).parent
    velk = bin_dir / "velk" if (bin_dir / "velk").exists() else pathlib.Path(shutil.which("velk"))
    env = {k: v for k, v in os.environ.items()
           if "proxy" not in k.lower() and k not in ("OPENAI_API_KEY", "HOOK_TOKEN")}
    env["PATH"] = f"{velk.parent}{os.pathsep}{env.get('PATH', '')}"
    answer = "An audit trail, replays and forks of runs."

    def bash(script, cwd):
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=cwd, env=env, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=120)
        assert (r.returncode, r.stderr) == (0, ""), r.stdout + r.stderr
        return r.stdout

    with LlmStandIn(lambda body: answer) as llm:
        # The server takes a free port of its own choosing, and the model is the stand-in.
        setup = "\n".join(lines[:serve_at]).replace("port: 8080", "port: 0")
        setup = setup.replace("https://api.openai.com/v1", llm.base_url)
        project = pathlib.Path(bash(setup + "\npwd", tmp_path).splitlines()[-1])
        serve = subprocess.Popen(lines[serve_at].removesuffix(" &").split(), cwd=project, env=env, text=True,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            said = []
            while not (said and said[-1].startswith("  started output ")):
                line = serve.stdout.readline()
                assert line, f"velk serve ended: {said} {serve.stderr.read()}"
                said.append(line.rstrip("\n"))
            port = re.search(r"listening on http://127\.0\.0\.1:(\d+)/ask$", said[-2]).group(1)
            with ClosedAfterWrite(project) as written:
                curl = bash("\n".join(lines[serve_at + 1:curl_end + 1]).replace(":8080/", f":{port}/"), project)
                written.wait("answers.txt")
            cat = bash(lines[curl_end + 1], project)
            serve.send_signal(signal.SIGTERM)  # what `kill %1` sends
            status = serve.wait(timeout=60)
            rest, errors = serve.communicate(timeout=60)
        finally:
            if serve.poll() is None:
                serve.kill()
                serve.wait()
    assert (status, errors) == (0, "")
    assert (curl, cat) == ("200\n", f"c1: {answer}\n")
    assert "Name three uses of an event store" in json.dumps(llm.requests)
    printed = said + rest.splitlines() + curl.splitlines() + cat.splitlines()
    for want in expected:
        pattern = re.escape(want.replace(":8080/", f":{port}/")).replace(re.escape("<uuid>"), "[0-9a-f-]{36}")
        pattern = pattern.replace(re.escape("<the model's answer>"), re.escape(answer))
        assert any(re.fullmatch(pattern, line) for line in printed), f"{want!r} not printed:\n" + "\n".join(printed)
    assert rest.endswith("\nshutting down\u2026\n")
