"""`velk observe` run in a pseudo-terminal over a store written from the shared
fixture: it draws the panes, answers keys, and gives the terminal back."""

import os
import pty
import re
import select
import struct
import subprocess
import termios
import time
import fcntl

import pytest
from cli_support import ALL_KINDS, project_with_all_kinds, velk_command

FIXTURE = ALL_KINDS
TOKENS = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z])|(.)", re.S)


def screen_text(raw, cols, rows):
    """The screen after `raw`: cursor moves, clears and characters; styles dropped."""
    grid = [[" "] * cols for _ in range(rows)]
    y = x = 0
    for m in TOKENS.finditer(raw.decode("utf-8", "replace")):
        params, final, ch = m.groups()
        if ch is not None:
            if ch in "\r\n":
                continue
            if 0 <= y < rows and 0 <= x < cols:
                grid[y][x] = ch
            x += 1
        elif final == "H":
            parts = (params or "1;1").split(";")
            y, x = int(parts[0]) - 1, int(parts[1]) - 1
        elif final == "J" and params == "2":
            grid = [[" "] * cols for _ in range(rows)]
    return "\n".join("".join(r) for r in grid)


@pytest.fixture
def project(tmp_path):
    return project_with_all_kinds(tmp_path)


class Term:
    def __init__(self, args, cols=140, rows=40):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.before = termios.tcgetattr(slave)
        env = dict(os.environ, TZ="UTC")
        self.proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True,
                                     start_new_session=True)
        self.slave_name = os.ttyname(slave)
        os.close(slave)
        self.raw = b""
        self.cols, self.rows = cols, rows

    def screen(self):
        return screen_text(self.raw, self.cols, self.rows)

    def read_until(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.screen()):
                return True
            r, _, _ = select.select([self.master], [], [], 0.1)
            if r:
                try:
                    self.raw += os.read(self.master, 65536)
                except OSError:
                    break
        return bool(re.search(pattern, self.screen()))

    def send(self, data):
        os.write(self.master, data)

    def unread_input(self):
        """How many bytes sent to the program wait in the terminal, not yet read."""
        fd = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
        try:
            return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        finally:
            os.close(fd)

    def finish(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        self.read_until("$^", timeout=0.3)  # drain what is left
        return rc


def test_observe_browses_and_restores_terminal(project):
    t = Term([velk_command(), "observe", "-d", str(project), "-r", "run-a"])
    assert t.read_until(r"Runs \(3\)"), t.raw
    assert t.read_until(r"Events \(22\)")
    assert t.read_until(r"node: plan")
    # The fixture has no pipeline files: the graph comes from the events.
    assert t.read_until(r"pipeline config not loadable")
    assert t.read_until(r"q quit  Tab cycle")
    assert t.raw.startswith(b"\x1b[?1049h")
    # While raw mode is on, the terminal does not echo or wait for lines.
    attrs = termios.tcgetattr(t.master)
    assert not attrs[3] & termios.ICANON and not attrs[3] & termios.ECHO
    t.send(b"f")
    assert t.read_until(r"follow=on")
    t.send(b"\t")  # graph pane
    assert t.read_until(r"▸")
    t.send(b"R")
    assert t.read_until(r"Fork-resume")
    t.send(b"q")  # closes the popup only
    time.sleep(0.3)
    assert t.proc.poll() is None
    t.send(b"q")
    assert t.finish() == 0
    assert t.raw.rstrip(b"\r\n").endswith(b"\x1b[?1049l\x1b[?25h")
    after = termios.tcgetattr(t.master)
    assert after[3] == t.before[3]


@pytest.mark.parametrize("sig", ["SIGTERM", "SIGHUP"])
def test_observe_signal_restores_terminal(project, sig):
    t = Term([velk_command(), "observe", "-d", str(project)])
    assert t.read_until(r"Runs \(3\)")
    t.proc.send_signal(getattr(__import__("signal"), sig))
    t.finish()
    assert b"\x1b[?1049l" in t.raw
    assert termios.tcgetattr(t.master)[3] == t.before[3]


def test_observe_without_store_fails_before_touching_terminal(tmp_path):
    r = subprocess.run([velk_command(), "observe", "-d", str(tmp_path)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == (f"error: no event store found at {tmp_path / '.velk' / 'events.db'}. "
                        "Run a pipeline first or check --dir.\n")
    assert r.stdout == ""


def test_observe_entry_refusals_come_before_the_terminal(project):
    # (arguments, what is said) with standard input and output not a terminal
    cases = [
        (["-r", "nosuch"], "error: no run has the id 'nosuch'; `velk runs` lists the runs\n"),
        (["-r", "run-"], "error: stream 'run-' is ambiguous; it matches: run-a, run-b, run-c\n"),
        ([], "error: velk observe needs a terminal: its standard input and output must both be one\n"),
        (["-r", "run-b"], "error: velk observe needs a terminal: its standard input and output must both be one\n"),
    ]
    for args, said in cases:
        r = subprocess.run([velk_command(), "observe", "-d", str(project), *args], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", said), args
