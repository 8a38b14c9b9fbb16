"""The approval prompt's line on a pseudo-terminal: a run's own output never
lands on it, an answer from a pipe shows beside its question, Ctrl-C ends it,
and a command that ends while a request an earlier run left is asked says the
request stays pending."""

import fcntl
import os
import pty
import re
import select
import subprocess
import termios
import time
import uuid

import pytest
from cli_support import velk_command

from _velk_core import Event, EventStore

QUESTION = "  approve? [y/N]: "
PENDING = ("  (not answered: the request stays pending; the next `velk run`, `velk resume` or `velk serve` of "
           "this project asks it again until it is 5m 00s old)")
# Tool steps only: the model is never called.
PROJECT = ("name: p\nllm:\n  provider: ollama\n  model: m\npolicy:\n  enabled: true\n"
           "  allow: ['echo *', 'sleep *']\n")
PIPELINES = {
    "risky": "name: risky\nsteps:\n  - id: wipe\n    tool: execute_shell_command\n"
             "    args: {command: 'rm -rf build'}\n",
    # Its first step lasts long enough for a replayed request to be asked.
    "calm": "name: calm\nsteps:\n  - id: a\n    tool: execute_shell_command\n    args: {command: 'sleep 2'}\n"
            "  - id: b\n    tool: execute_shell_command\n    depends_on: [a]\n    args: {command: 'echo there'}\n",
}


@pytest.fixture
def project(tmp_path):
    (tmp_path / "project.yml").write_text(PROJECT)
    (tmp_path / "pipelines").mkdir()
    for name, text in PIPELINES.items():
        (tmp_path / "pipelines" / f"{name}.yml").write_text(text)
    return tmp_path


def leave_pending_request(root):
    """A request of an earlier run that nobody answered, as a killed run leaves it."""
    (root / ".velk").mkdir(exist_ok=True)
    store = EventStore(str(root / ".velk" / "events.db"))
    store.append(Event("old-run", {"type": "PipelineRequested", "data": {"pipeline": "risky", "inputs": {}}}, "t"))
    request = Event("old-run:step:wipe", {"type": "ApprovalRequested", "data": {
        "approval_id": "ap-old", "stream_id": "old-run:step:wipe", "description": "rm -rf old",
        "explanation": None, "channel": "terminal"}}, "orchestrator")
    request.with_correlation(str(uuid.uuid4()))
    store.append(request)


def lines_of(raw):
    """The terminal's lines after `raw`: carriage returns, line feeds and
    erase-to-end-of-line applied, other escape sequences dropped."""
    lines, line, col = [], [], 0
    for m in re.finditer(r"\x1b\[([0-9;?]*)([A-Za-z])|(\r\n|\r|\n)|(.)", raw.decode("utf-8", "replace"), re.S):
        seq, final, brk, ch = m.group(1), m.group(2), m.group(3), m.group(4)
        if final == "K":
            del line[col:]
        elif brk in ("\r\n", "\n"):
            lines.append("".join(line))
            line, col = [], 0
        elif brk == "\r":
            col = 0
        elif ch is not None:
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    return lines + ["".join(line)]


class Terminal:
    """`velk run PIPELINE` with a pseudo-terminal as its controlling terminal
    and standard output; standard input the terminal, or a pipe fed `piped`."""

    def __init__(self, root, pipeline, piped=None):
        self.master, slave = pty.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.proc = subprocess.Popen([velk_command(), "run", pipeline, "-d", str(root)],
                                     stdin=slave if piped is None else subprocess.PIPE, stdout=slave, stderr=slave,
                                     env=env, preexec_fn=take_terminal, pass_fds=(slave,))
        os.close(slave)
        if piped is not None:
            self.proc.stdin.write(piped)
            self.proc.stdin.close()
        self.raw = b""

    def read(self, until=None, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and (until is None or until not in self.raw):
            if select.select([self.master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the program has ended and closed the terminal
                    break
                if not chunk:
                    break
                self.raw += chunk
            elif until is None and self.proc.poll() is not None:
                break
        return lines_of(self.raw)

    def finish(self):
        try:
            status = self.proc.wait(timeout=60)
            return status, self.read()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            os.close(self.master)


def after(lines, text):
    """The lines from the first one that starts with `text` on."""
    return lines[next(i for i, line in enumerate(lines) if line.startswith(text)):]


def test_a_replayed_prompt_keeps_its_line_and_the_run_says_it_stays_pending(project):
    leave_pending_request(project)
    t = Terminal(project, "calm")
    status, lines = t.finish()
    assert status == 0, lines
    # The prompt's lines stand together, wherever the run's lines are when
    # the channel gets to it.
    at = lines.index("--- approval required ----------------------------")
    assert lines[at - 1] == "" and lines[at + 2] == "  rm -rf old", lines
    assert lines[at + 1].startswith("  left pending by an earlier run: pipeline 'risky', stream 'old-run', asked ")
    # The question is taken off its line for each of the run's lines and
    # asked again below it; it stands alone on its line.
    assert all(line == QUESTION for line in lines if line.startswith(QUESTION.rstrip())), lines
    assert b"\r\x1b[K" in t.raw
    # The command's end leaves the request pending and says so, after the
    # question still asked.
    last = len(lines) - 1 - lines[::-1].index(QUESTION)
    assert lines[last + 1:last + 3] == [PENDING, "---"], lines
    # Without the prompt, the run's own lines, whole and in order.
    rest = [line for i, line in enumerate(lines) if not at - 1 <= i <= at + 2 and line not in (QUESTION, PENDING)]
    assert rest == [
        "Pipeline: calm",
        "",
        "  Execution plan: 2 steps, 2 levels",
        "",
        "  Level 1: a",
        "    [a] done (1 iterations)",
        "",
        "  Level 2: b",
        "    [b] done (1 iterations)",
        "",
        "---",
        "Pipeline completed successfully.",
        "",
        "Final output:",
        "there",
        "",
    ], lines
    # Still pending: nothing was decided.
    decided = [e for e in EventStore(str(project / ".velk" / "events.db")).read_all(0, 1000)
               if e.kind["type"] in ("ApprovalGranted", "ApprovalDenied")]
    assert decided == []


@pytest.mark.parametrize("piped, answer, outcome", [
    (b"y\n", "y", "done"),
    (b"YES\n", "YES", "done"),
    (b"no\n", "no", "FAILED"),
    (b"", "", "FAILED"),  # the end of input
])
def test_a_piped_answer_shows_beside_its_question(project, piped, answer, outcome):
    t = Terminal(project, "risky", piped=piped)
    status, lines = t.finish()
    shown = after(lines, "--- approval required")
    assert shown[1:4] == ["  Shell command requires approval: rm -rf build",
                          "  reason: execute_shell_command {\"command\":\"rm -rf build\"}",
                          QUESTION + answer], lines
    assert shown[4].startswith(f"    [wipe] {outcome} (1 iterations)"), lines
    assert status == (0 if outcome == "done" else 1)


def test_ctrl_c_at_the_prompt_ends_its_line(project):
    t = Terminal(project, "risky")
    t.read(until=QUESTION.encode())
    os.write(t.master, b"\x03")
    status, lines = t.finish()
    assert status == 130, lines
    shown = after(lines, QUESTION)
    assert shown[0] == QUESTION + "^C" and shown[1].startswith("    [wipe] FAILED"), lines
    assert not any(line.startswith(QUESTION) and line != QUESTION + "^C" for line in lines), lines
