#!/usr/bin/env python3
"""Resident memory of `velk serve` while many clients that never authenticate
hold connections open with large request heads.

For each of an HMAC webhook, a bearer-token webhook and the Telegram approval
callback, one `velk serve` process is started and N connections (default
8,000) are opened from four addresses, 127.0.0.1 to 127.0.0.4, each sending a
head of 7 headers of 3.9 KB (then, in a second round, of 1.5 KB, a head
the server takes) without valid credentials: either complete, with
`Content-Length: 1` and no body byte ("complete"), or without its final empty
line ("unfinished"). The connections stay open while the figures are taken:
the server's resident memory before, its peak (VmHWM) and what it holds, and
what the connections were answered. Meanwhile a signed (or otherwise
authenticated) request from 127.0.0.5 is sent; its status is shown too.

    python3 bench/serve_head_memory_bench.py [--connections N] [--limit-mb MB] [--header-sizes 3900,1500]

Exits 1 when a peak passes --limit-mb (default 200). Needs the installed
`_velk_core` module and the `velk` command on PATH (or beside the
interpreter). Raises its own soft limit of open files to the hard one (the
server inherits it); listens and connects on 127.0.0.0/8 only.
"""

import argparse
import errno
import hashlib
import hmac
import pathlib
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from serve_upload_memory_bench import PIPELINE, Serve, free_port, telegram, webhook  # noqa: E402
from cli_support import memory_kb  # noqa: E402
from llm_stand_in import write_project  # noqa: E402

HMAC_SECRET = "hmac-secret"
ADDRESSES = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"]


def filler(size):
    """7 headers of `size` bytes each."""
    return "".join(f"X-Filler-{i}: {'f' * size}\r\n" for i in range(7))


def signed_webhook(port):
    body = b'{"chat":"c","text":"signed"}'
    sig = hmac.new(HMAC_SECRET.encode(), body, hashlib.sha256).hexdigest()
    return f"X-Sig: {sig}\r\nContent-Type: application/json\r\n", body


def bearer_request(port):
    return "Authorization: Bearer bearer-token\r\nContent-Type: application/json\r\n", b'{"chat":"c","text":"x"}'


def telegram_request(port):
    return ("X-Telegram-Bot-Api-Secret-Token: tg-secret\r\nContent-Type: application/json\r\n",
            b'{"update_id":1}')


# Name, entry, the wrong credentials sent by the crowd, the good request.
TARGETS = [
    ("HMAC webhook", lambda port: webhook(port, f"{{type: hmac, header: X-Sig, secret: {HMAC_SECRET}}}"),
     "X-Sig: 00\r\n", signed_webhook),
    ("bearer webhook", lambda port: webhook(port, "{type: bearer, token: bearer-token}"),
     "Authorization: Bearer wrong\r\n", bearer_request),
    ("Telegram callback", telegram, "Content-Type: application/json\r\nX-Telegram-Bot-Api-Secret-Token: wrong\r\n",
     telegram_request),
]


def crowd(port, credentials, filler, finished, connections):
    """Opens the connections (spread over four addresses) and sends each its
    head; yields the sockets and what they were answered once no more
    answers come for a second."""
    head = f"POST /hook HTTP/1.1\r\nHost: x\r\n{credentials}{filler}"
    head = (head + "Content-Length: 1\r\n\r\n" if finished else head).encode()
    sel = selectors.DefaultSelector()
    state = {}
    for i in range(connections):
        s = socket.socket()
        s.bind((ADDRESSES[i % len(ADDRESSES)], 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        state[s] = {"left": head, "reply": b"", "closed": False}
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
    sending = connections
    while sending > 0:
        ready = sel.select(timeout=10)
        if not ready:
            break
        for key, events in ready:
            s, st = key.fileobj, state[key.fileobj]
            done = False
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    data = None
                except OSError:
                    data = b""
                if data is not None:
                    st["reply"] += data
                    if not data:
                        st["closed"] = done = True
            if not done and events & selectors.EVENT_WRITE and st["left"]:
                try:
                    st["left"] = st["left"][s.send(st["left"]):]
                except BlockingIOError:
                    pass
                except OSError as e:
                    if e.errno not in (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN):
                        raise
                    st["closed"] = done = True
                if not st["left"]:
                    done = True
            if done:
                sel.unregister(s)
                sending -= 1
    for s, st in state.items():
        if not st["closed"]:
            sel.register(s, selectors.EVENT_READ)
    while sel.get_map():
        ready = sel.select(timeout=1)
        if not ready:
            break
        for key, _ in ready:
            st = state[key.fileobj]
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            st["reply"] += data
            if not data:
                st["closed"] = True
                sel.unregister(key.fileobj)
    sel.close()
    outcomes = {}
    for st in state.values():
        status = st["reply"][9:12].decode() if st["reply"].startswith(b"HTTP/1.1 ") else "no answer"
        what = f"{status}{' then closed' if st['closed'] else ''}"
        outcomes[what] = outcomes.get(what, 0) + 1
    return list(state), outcomes


def good_request(port, request):
    headers, body = request(port)
    s = socket.socket()
    s.bind(("127.0.0.5", 0))
    s.settimeout(30)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(f"POST /hook HTTP/1.1\r\nHost: x\r\n{headers}Connection: close\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        reply = s.recv(64)
    except OSError as e:
        return f"failed: {e}"
    finally:
        s.close()
    return reply[9:12].decode() or "closed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=8000)
    parser.add_argument("--limit-mb", type=float, default=200)
    # 3.9 KB: a head longer than the server takes; 1.5 KB: one it takes.
    parser.add_argument("--header-sizes", type=lambda t: [int(x) for x in t.split(",")], default=[3900, 1500],
                        help="sizes of the 7 filler headers to try, comma-separated")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.connections * 2 + 256  # ours and the server's, which inherits the limit
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.connections + 256:
        sys.exit(f"open-file limit {soft} is too low for {args.connections} connections")

    over = False
    for name, entry, credentials, request in TARGETS:
        for size, finished in [(size, finished) for size in args.header_sizes for finished in (True, False)]:
            root = pathlib.Path(tempfile.mkdtemp(prefix="velk-head-bench-"))
            try:
                port = free_port()
                write_project(root, "http://127.0.0.1:9/v1", {"main": PIPELINE}, extra=entry(port))
                serve = Serve(root)
                before = memory_kb(serve.proc.pid)["VmRSS"]
                t0 = time.perf_counter()
                sockets, outcomes = crowd(port, credentials, filler(size), finished, args.connections)
                elapsed = time.perf_counter() - t0
                good = good_request(port, request)
                held = memory_kb(serve.proc.pid)
                for s in sockets:
                    s.close()
                serve.stop()
                peak_mb = held["VmHWM"] / 1024
                over = over or peak_mb > args.limit_mb
                print(f"{name:<18} {args.connections} x {'complete' if finished else 'unfinished':<10} "
                      f"7 x {size / 1000:g} KB heads "
                      f"in {elapsed:4.1f} s: RSS {before / 1024:5.1f} MB before, {held['VmRSS'] / 1024:5.1f} MB held, "
                      f"peak {peak_mb:5.1f} MB; answers: "
                      + ", ".join(f"{n} x {w}" for w, n in sorted(outcomes.items()))
                      + f"; authenticated request from 127.0.0.5: {good}", flush=True)
            finally:
                shutil.rmtree(root, ignore_errors=True)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
