"""The approval prompt's line on a pseudo-terminal: a run's own output (and
serve's) never lands on it, a question asked again below other lines says
what it decides, an answer from a pipe shows beside its question, Ctrl-C ends
it, and a command that ends while a request an earlier run left is asked says
the request stays pending."""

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
OLD_DECIDES = "  decides for pipeline 'risky', stream 'old-run:step:wipe': rm -rf old"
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
    """The terminal's lines after `raw`: carriage returns, line feeds, cursor
    up and erase-to-end-of-line applied, other escape sequences dropped."""
    lines, row, col = [[]], 0, 0
    for m in re.finditer(r"\x1b\[([0-9;?]*)([A-Za-z])|(\r\n|\r|\n)|(.)", raw.decode("utf-8", "replace"), re.S):
        seq, final, brk, ch = m.group(1), m.group(2), m.group(3), m.group(4)
        line = lines[row]
        if final == "K":
            del line[col:]
        elif final == "A":
            row = max(0, row - 1)
        elif brk in ("\r\n", "\n"):
            row, col = row + 1, 0
            if row == len(lines):
                lines.append([])
        elif brk == "\r":
            col = 0
        elif ch is not None:
            if col < len(line):
                line[col] = ch
            else:
                line.extend([" "] * (col - len(line)) + [ch])
            col += 1
    return ["".join(line) for line in lines]


class Terminal:
    """`velk run PIPELINE` (or `velk COMMAND PIPELINE`) with a pseudo-terminal
    as its controlling terminal and standard output; standard input the
    terminal, or a pipe fed `piped`."""

    def __init__(self, root, pipeline, piped=None, command=("run",)):
        self.master, slave = pty.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.proc = subprocess.Popen([velk_command(), *command, pipeline, "-d", str(root)],
                                     stdin=slave if piped is None else subprocess.PIPE, stdout=slave, stderr=slave,
                                     env=env, preexec_fn=take_terminal, pass_fds=(slave,))
        os.close(slave)
        if piped is not None:
            self.proc.stdin.write(piped)
            self.proc.stdin.close()
        self.raw = b""

    def read(self, until=None, timeout=60):
        """Reads until `until` (bytes, or a test of what was read) holds."""
        done = until if callable(until) else (lambda raw: until in raw)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and (until is None or not done(self.raw)):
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
    assert lines[at - 1] == "" and lines[at + 2] == "  rm -rf old" and lines[at + 3] == OLD_DECIDES, lines
    assert re.fullmatch(r"  left pending by an earlier run, asked \d+s ago", lines[at + 1]), lines
    # The question is taken off its line for each of the run's lines and
    # asked again below it, under the line saying what it decides (not the
    # current run's step); it stands alone on its line.
    asked = [i for i, line in enumerate(lines) if line.startswith(QUESTION.rstrip())]
    assert asked and all(lines[i] == QUESTION and lines[i - 1] == OLD_DECIDES for i in asked), lines
    assert t.raw.count((OLD_DECIDES + "\r\n" + QUESTION).encode()) > 1, t.raw
    # Taken off, the question goes with its decides line: the run's lines
    # are not left interleaved with them.
    assert b"\r\x1b[K\x1b[A\x1b[K" in t.raw
    # The command's end leaves the request pending and says so, after the
    # question still asked.
    last = len(lines) - 1 - lines[::-1].index(QUESTION)
    assert lines[last + 1:last + 3] == [PENDING, "---"], lines
    # Without the prompt, the run's own lines, whole and in order.
    assert lines.count(OLD_DECIDES) <= 2, lines
    rest = [line for i, line in enumerate(lines)
            if not at - 1 <= i <= at + 3 and line not in (QUESTION, PENDING, OLD_DECIDES)]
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


def test_serve_says_a_request_below_the_open_question_and_asks_it_again(project):
    """Serve's lines go out through a writer of their own (no descriptor on
    the stream); a request arriving while a question is open still lands
    below it, and the question comes back under a line naming its run."""
    t = Terminal(project, "risky", command=("serve", "--poll-interval-ms", "20"))
    try:
        t.read(until=b"press Ctrl+C to stop")
        store = EventStore(str(project / ".velk" / "events.db"))

        def request(stream):
            store.append(Event(stream, {"type": "PipelineRequested", "data": {"pipeline": "risky", "inputs": {}}},
                               "ops"))

        def decides(stream):
            return (f"  decides for pipeline 'risky', stream '{stream}': "
                    "Shell command requires approval: rm -rf build")

        request("req-1")
        t.read(until=QUESTION.encode())
        request("req-2")
        t.read(until=lambda raw: QUESTION.encode() in raw[raw.find(b"stream=req-2)"):] and b"stream=req-2)" in raw)
        lines = t.read(until=lambda raw: False, timeout=0.5)
        # The served question says what it decides from the start.
        shown = after(lines, "--- approval required")
        assert shown[1:4] == ["  Shell command requires approval: rm -rf build",
                              "  reason: execute_shell_command {\"command\":\"rm -rf build\"}", decides("req-1")], lines
        # The second request's line stands alone, and the open question is
        # asked again below it, under the line naming what it decides.
        second = [i for i, line in enumerate(lines) if "stream=req-2)" in line]
        assert len(second) == 1, lines
        at = second[0]
        assert re.fullmatch(r"  -> received PipelineRequested for 'risky' \(corr=[0-9a-f-]{36}, stream=req-2\)",
                            lines[at]), lines
        assert lines[at + 1:at + 3] == [decides("req-1"), QUESTION], lines
        assert all(line == QUESTION for line in lines if line.startswith(QUESTION.rstrip())), lines

        # Answered, the next request is asked with its own run named.
        os.write(t.master, b"n\n")
        t.read(until=(decides("req-2") + "\r\n" + QUESTION).encode())
        os.write(t.master, b"n\n")

        def denied():
            return [e.kind["data"]["decided_by"] for e in store.read_all(0, 1000) if e.kind["type"] == "ApprovalDenied"]

        deadline = time.monotonic() + 60
        while len(denied()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert denied() == ["terminal:terminal", "terminal:terminal"], denied()
        os.write(t.master, b"\x03")
        status, lines = t.finish()
        assert status == 0, lines
    finally:
        if t.proc.poll() is None:
            t.proc.kill()
            t.proc.wait()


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
