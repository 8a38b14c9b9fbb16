"""Helpers shared by the tests (and benchmarks) that run the `velk` command."""

import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SDK_SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "sdk_server.py")

# A store's worth of events, one of every kind, one JSON event per line.
ALL_KINDS = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "stores" / "all_kinds.jsonl"


def hook_connector(pipeline="main"):
    """The `connectors:` block of a webhook named hook on /hook (any free port), whose bearer token is
    ${env.HOOK_TOKEN} and whose requests name `pipeline` (None: no pipeline)."""
    block = textwrap.dedent("""\
        connectors:
          - type: http_inbound
            name: hook
            port: 0
            path: /hook
            auth: {type: bearer, token: "${env.HOOK_TOKEN}"}
            extract: {stream_id: $.chat, content: $.text}
        """)
    return block + (f"    pipeline: {pipeline}\n" if pipeline else "")


def post_hook(port, token, chat, text, timeout=60):
    """POSTs {"chat", "text"} to the webhook on /hook with a bearer token: the status, also of an HTTP error."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", method="POST",
                                     data=json.dumps({"chat": chat, "text": text}).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def wait_until(check, what, wait=60, step=0.02):
    """check()'s first true value, asked every `step` seconds for at most `wait` (a guard against a hang)."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"gave up waiting for {what}")


def velk_command():
    """The `velk` beside this Python, else the one on the PATH."""
    beside = pathlib.Path(sys.executable).with_name("velk")
    return str(beside) if beside.exists() else shutil.which("velk")


APPROVAL_PROMPT = b"approve? [y/N]: "


def start_velk_run(root, pipeline):
    """`velk run PIPELINE` in `root`, its standard input kept open as a terminal's would be."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.Popen([velk_command(), "run", pipeline, "-d", str(root)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def read_until_prompt(proc, limit=60):
    """What `proc` printed on its standard output up to the approval prompt (at most `limit` seconds)."""
    seen = b""
    deadline = time.monotonic() + limit
    while APPROVAL_PROMPT not in seen and time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 1)[0]:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    assert APPROVAL_PROMPT in seen, seen
    return seen


def tagged_processes(tag):
    """Live processes whose environment carries VELK_TEST_TAG=<tag>."""
    needle = f"VELK_TEST_TAG={tag}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            environ = pathlib.Path(f"/proc/{entry}/environ").read_bytes()
        except OSError:
            continue
        if needle in environ.split(b"\0"):
            found.append(int(entry))
    return found


def project_with_all_kinds(root):
    """`root` with a store in .velk/ holding the ALL_KINDS events."""
    import _velk_core
    (root / ".velk").mkdir()
    store = _velk_core.EventStore(str(root / ".velk" / "events.db"))
    for line in ALL_KINDS.read_text().splitlines():
        store.append(_velk_core.Event.from_json(line))
    del store
    return root


def listening_port(pid):
    """The port of the one TCP socket process `pid` listens on (a webhook configured
    with port 0); None while it listens on none, or once it is gone."""
    inodes = set()
    try:
        for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
            try:
                target = os.readlink(fd)
            except OSError:  # closed meanwhile
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    except OSError:
        return None
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for row in pathlib.Path(table).read_text().splitlines()[1:]:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # 0A: listening
                ports.append(int(cols[1].rsplit(":", 1)[1], 16))
    assert len(ports) <= 1, ports
    return ports[0] if ports else None


def memory_kb(pid):
    """A process's resident size now (VmRSS) and at its peak (VmHWM), in KiB."""
    figures = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            figures[key] = int(value.split()[0])
    return figures


def snake(kind):
    """An event kind's tag: "ToolCallCompleted" -> "tool_call_completed"."""
    return "".join("_" + c.lower() if c.isupper() else c for c in kind).lstrip("_")


# A Python tool file that sleeps: tools/nap.py.
NAP_TOOL = '''
import time

def nap(seconds: float):
    """Sleeps the given seconds."""
    time.sleep(seconds)
    return "rested"
nap._velk_tool = True
'''


class OutputReceiver:
    """A stand-in receiver of output deliveries on 127.0.0.1: "fast" answers 200,
    "slow" after `delay` seconds, "refusing" 503, "hanging" only once `release`
    is set (or after `guard` seconds). `arrived` is set by the first delivery."""

    def __init__(self, behaviour, release, delay=0.1, guard=120):
        self.behaviour = behaviour
        self.count = 0
        self.arrived = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.count += 1
                outer.arrived.set()
                if behaviour == "slow":
                    time.sleep(delay)
                elif behaviour == "hanging":
                    release.wait(guard)
                try:
                    self.send_response(503 if behaviour == "refusing" else 200)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                except OSError:
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/in"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chaos_round_config(outputs, tag):
    """Configuration shared by the rounds of the chaos tests: a policy that
    allows every command, the MCP SDK server (tagged with `tag`) with its slow
    and echo tools, and the text of one `http_post` output entry for each
    (name, kinds, receiver) of `outputs`. Returns (config, output entries)."""
    entries = "".join(
        f"  - {{type: http_post, name: {name}, url: {json.dumps(r.url)}, on: {json.dumps(on)},"
        f" retry: {{attempts: 2, backoff_secs: [0]}}}}\n"
        for name, on, r in outputs)
    server = {"name": "demo", "command": [sys.executable, SDK_SERVER], "env": {"VELK_TEST_TAG": tag},
              "allow": ["slow", "echo"]}
    config = textwrap.dedent("""\
        policy:
          enabled: true
          allow: ['*']
        mcp_servers:
          - {server}
        """).format(server=json.dumps(server))
    return config, entries


class KilledAtExit:
    """A context manager over `self.proc`, a process started in a session of
    its own: one still running at exit is killed with its whole group."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
