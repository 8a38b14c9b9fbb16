#!/usr/bin/env python3
"""Resident memory of `velk serve` while clients that never authenticate hold
uploads open.

For each of a bearer-token webhook, an HMAC webhook and the Telegram approval
callback, one `velk serve` process is started and N connections from
127.0.0.1 each send a head declaring a body of the webhook's limit (2 MiB)
and then all of that body but its last byte, without valid credentials. The
figures: the server's resident memory before, its peak (VmHWM) and what it
holds while the uploads are open, and what the connections were answered.
On the HMAC webhook a signed request from 127.0.0.2 is sent meanwhile; its
status is shown too.

    python3 bench/serve_upload_memory_bench.py [--connections N] [--limit-mb MB]

Exits 1 when a peak passes --limit-mb (default 200). Needs the installed
`_velk_core` module and the `velk` command on PATH (or beside the
interpreter). Listens on 127.0.0.1 only.
"""

import argparse
import errno
import hashlib
import hmac
import os
import pathlib
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from llm_stand_in import write_project  # noqa: E402

from cli_support import memory_kb, velk_command  # noqa: E402

PIPELINE = 'name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: "answer ${inputs.message}"\n'
BODY_LIMIT = 2 * 1024 * 1024
HMAC_SECRET = "hmac-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def webhook(port, auth):
    return ("connectors:\n"
            f"  - {{type: http_inbound, name: hook, port: {port}, path: /hook, auth: {auth},"
            " extract: {stream_id: $.chat, content: $.text}}\n")


def telegram(port):
    return ("approvals:\n"
            f"  - {{type: telegram, name: tg, bot_token: '1:bench', chat_id: 1, bind: '127.0.0.1:{port}',"
            " callback_path: /hook, secret_token: tg-secret}\n")


# Name, entry, the credentials sent, the declared body length.
TARGETS = [
    ("bearer webhook", lambda port: webhook(port, "{type: bearer, token: bearer-token}"),
     "Authorization: Bearer wrong\r\n", BODY_LIMIT),
    ("HMAC webhook", lambda port: webhook(port, f"{{type: hmac, header: X-Sig, secret: {HMAC_SECRET}}}"),
     "X-Sig: 00\r\n", BODY_LIMIT),
    # The callback's own limit is 1 MiB: a 2 MiB body is refused on its length
    # alone, one of 1 MiB on the secret.
    ("Telegram callback", telegram, "X-Telegram-Bot-Api-Secret-Token: wrong\r\n", BODY_LIMIT),
    ("Telegram callback", telegram, "X-Telegram-Bot-Api-Secret-Token: wrong\r\n", BODY_LIMIT // 2),
]


class Serve:
    def __init__(self, root):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.proc = subprocess.Popen([velk_command(), "serve", "main", "--dir", str(root)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     text=True, env=env, start_new_session=True)
        for line in self.proc.stdout:
            if line.startswith("  press Ctrl+C"):
                break

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)


def read_some(s, st):
    """Reads what has arrived; False once the connection has ended."""
    try:
        data = s.recv(65536)
    except BlockingIOError:
        return True
    except OSError as e:
        if e.errno != errno.ECONNRESET:
            raise
        data = b""
    st["reply"] += data
    if not data:
        st["closed"] = True
    return bool(data)


def attack(port, credentials, declared, connections):
    """Opens the uploads, sends all but the last byte of each body (or until
    the server closes the connection), and reads what each was answered; the
    sockets stay open."""
    head = (f"POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {declared}\r\n{credentials}\r\n").encode()
    chunk = b" " * 65536
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        state[s] = {"head": head, "left": declared - 1, "reply": b"", "closed": False}
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    sending = connections
    while sending > 0:
        for key, events in sel.select(timeout=10):
            s, st = key.fileobj, state[key.fileobj]
            done = False
            if events & selectors.EVENT_READ:
                done = not read_some(s, st)
            if not done and events & selectors.EVENT_WRITE:
                try:
                    if st["head"]:
                        st["head"] = st["head"][s.send(st["head"]):]
                    else:
                        st["left"] -= s.send(chunk[:min(len(chunk), st["left"])])
                        done = st["left"] == 0
                except OSError as e:
                    if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                        raise
                    read_some(s, st)  # an answer that came before the close
                    st["closed"] = True
                    done = True
            if done:
                sel.unregister(s)
                sending -= 1
    # Answers still under way to the connections that sent all they could:
    # read until none has come for a second.
    for s, st in state.items():
        if not st["closed"]:
            sel.register(s, selectors.EVENT_READ)
    while sel.get_map():
        ready = sel.select(timeout=1)
        if not ready:
            break
        for key, _ in ready:
            if not read_some(key.fileobj, state[key.fileobj]):
                sel.unregister(key.fileobj)
    sel.close()
    outcomes = {}
    for st in state.values():
        status = st["reply"][9:12].decode() if st["reply"].startswith(b"HTTP/1.1 ") else "no answer"
        what = f"{status}{' then closed' if st['closed'] else ''}"
        outcomes[what] = outcomes.get(what, 0) + 1
    return list(state), outcomes


def signed_from_elsewhere(port):
    body = b'{"chat":"c","text":"signed"}'
    sig = hmac.new(HMAC_SECRET.encode(), body, hashlib.sha256).hexdigest()
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(f"POST /hook HTTP/1.1\r\nHost: x\r\nX-Sig: {sig}\r\nConnection: close\r\n"
              f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    reply = s.recv(64)
    s.close()
    return reply[9:12].decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=400)
    parser.add_argument("--limit-mb", type=float, default=200)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    over = False
    for name, entry, credentials, declared in TARGETS:
        root = pathlib.Path(tempfile.mkdtemp(prefix="velk-upload-bench-"))
        try:
            port = free_port()
            write_project(root, "http://127.0.0.1:9/v1", {"main": PIPELINE}, extra=entry(port))
            serve = Serve(root)
            before = memory_kb(serve.proc.pid)["VmRSS"]
            t0 = time.perf_counter()
            sockets, outcomes = attack(port, credentials, declared, args.connections)
            elapsed = time.perf_counter() - t0
            elsewhere = signed_from_elsewhere(port) if name == "HMAC webhook" else None
            held = memory_kb(serve.proc.pid)
            for s in sockets:
                s.close()
            serve.stop()
            peak_mb = held["VmHWM"] / 1024
            over = over or peak_mb > args.limit_mb
            print(f"{name:<18} {args.connections} x {declared / 1048576:g} MiB declared, sent in {elapsed:4.1f} s: "
                  f"RSS {before / 1024:5.1f} MB before, "
                  f"{held['VmRSS'] / 1024:5.1f} MB held, peak {peak_mb:5.1f} MB; answers: "
                  + ", ".join(f"{n} x {w}" for w, n in sorted(outcomes.items()))
                  + (f"; signed request from 127.0.0.2: {elsewhere}" if elsewhere else ""))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
