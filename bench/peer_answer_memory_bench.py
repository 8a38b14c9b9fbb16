#!/usr/bin/env python3
"""Peak resident memory of `velk run` against large answers of its peers.

Each case runs `velk run` once in a child process against a project whose
model is a stand-in chat endpoint on 127.0.0.1 and, where the case needs one,
whose MCP server is a raw JSON-RPC stand-in (this script with --serve): a
server written with the MCP SDK spends minutes and gigabytes of its own
building millions of items, and the SDK cannot send a list or a result as one
pre-written line. The answers:

  list-allow    a tools/list of about 61 MB: 1.7 million near-empty tools,
                under `allow: [t1]`
  list-deny     the same list under `deny: [t2]`
  description   one tool whose description is one 60 MB string
  schema        one tool whose input schema holds one 60 MB string
  description-kept  one tool with a 7.5 MB description (within the list
                bound), offered to the model on every turn
  call-result   a tools/call answer of about 60 MB: 2 million small text items
  model-reply   a model reply of about 63.7 MB: 750,000 tool calls
  model-text    a model reply of about 60 MB: one text (the run's answer)
  poll-items    an http_poll answer of about 11.7 MB: 650,000 small items,
                each published (the run is held open until it was polled)
  poll-item     an http_poll answer of about 12 MB: one item, published

For each, the figures are the peak resident memory of the run (its own
process, VmHWM), the peak of the same run against a small answer of that
kind, and the difference as a multiple of the answer's size.

    python3 bench/peer_answer_memory_bench.py [--scale S] [--only NAME ...]
                                               [--module-dir DIR]

--scale multiplies every answer size (default 1). --module-dir runs another
build of `_velk_core` (a directory holding the module), for figures before and
after a change. Needs the installed `_velk_core` module. Listens on 127.0.0.1
only.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIPELINE = "name: main\nsteps:\n  - id: only\n    agent: assistant\n    task: go\n"
MB = 1_000_000


# ---------------------------------------------------------------------------
# The MCP stand-in: answers initialize, then tools/list and tools/call with
# the results written in the files it is given.

def serve(list_file, call_file):
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        msg = json.loads(line)
        if "id" not in msg:
            continue
        method = msg.get("method")
        # Streamed from the file: the stand-in's own memory stays small, below
        # the run's (whose peak counts the largest of its children's).
        out.write(b'{"jsonrpc":"2.0","id":%d,"result":' % msg["id"])
        answer = {"tools/list": list_file, "tools/call": call_file}.get(method)
        if answer:
            with open(answer, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)
        else:
            out.write(b"{}")
        out.write(b"}\n")
        out.flush()


# ---------------------------------------------------------------------------
# Answers

def write_tool_list(path, count, tool):
    with open(path, "w") as f:
        f.write('{"tools":[')
        for i in range(count):
            f.write(("," if i else "") + tool(i))
        f.write("]}")
    return path.stat().st_size


def write_call_result(path, items):
    item = '{"type":"text","text":"xyz"}'
    with open(path, "w") as f:
        f.write('{"content":[' + ",".join([item] * items) + "]}")
    return path.stat().st_size


def model_reply(calls):
    call = '{"id":"c%05x","type":"function","function":{"name":"read_memory","arguments":"{}"}}'
    return ('{"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":['
            + ",".join(call % i for i in range(calls))
            + ']},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1}}').encode()


DONE = json.dumps({"model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": "done"}}],
                   "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode()


def call_once(tool):
    """A model that calls `tool` once, then answers."""
    body = json.dumps({"model": "m", "choices": [{"index": 0, "message": {
        "role": "assistant", "content": None,
        "tool_calls": [{"id": "c1", "type": "function", "function": {"name": tool, "arguments": "{}"}}]}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode()
    return lambda first: body if first else DONE


class Model:
    """A chat endpoint answering with `answer(first_turn)` bytes."""

    def __init__(self, answer):
        outer = self
        self.turns = 0

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                remaining = int(self.headers.get("Content-Length", 0))
                while remaining > 0:
                    remaining -= len(self.rfile.read(min(remaining, 1 << 20)))
                data = answer(outer.turns == 0)
                outer.turns += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------------------
# One run

def velk_argv(module_dir):
    if module_dir:
        code = f"import sys; sys.path.insert(0, {str(module_dir)!r}); import _velk_core; _velk_core.cli_main(sys.argv)"
    else:
        code = "import sys, _velk_core; _velk_core.cli_main(sys.argv)"
    return [sys.executable, "-c", code]


def run_peak_mb(root, module_dir, model, server_files=None, entry=None, tools=(), extra=""):
    """Runs the project's pipeline once: the run's peak resident memory in MB,
    its exit status, standard output and standard error."""
    if root.exists():
        shutil.rmtree(root)
    for d in ("agents", "pipelines", "tools", ".velk"):
        (root / d).mkdir(parents=True)
    if server_files:
        server = {"name": "big", "command": [sys.executable, os.path.abspath(__file__), "--serve", *server_files],
                  **entry}
        extra += "mcp_servers:\n  - " + json.dumps(server) + "\n"
    (root / "project.yml").write_text(
        f"name: t\nllm:\n  provider: openai\n  model: m\n  base_url: {model.base_url}\n  api_key: k\n{extra}")
    (root / "agents" / "assistant.yml").write_text(f"name: assistant\ntools: {json.dumps(list(tools))}\n")
    (root / "pipelines" / "main.yml").write_text(PIPELINE)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    child = subprocess.Popen([*velk_argv(module_dir), "run", "main", "-d", str(root)], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The run's own high-water mark (VmHWM: this process image only, not the
    # process it was started from nor its children), read until it exits.
    peak = [0]

    def watch():
        status = f"/proc/{child.pid}/status"
        while child.returncode is None:
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.002)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    out, err = child.communicate()
    watcher.join()
    return peak[0] / 1024, child.returncode, out.decode(errors="replace"), err.decode(errors="replace")


class Feed:
    """A polled endpoint: `body` on the first poll, no items after."""

    def __init__(self, body):
        outer = self
        self.polls = 0
        self.second = threading.Event()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                data = body if outer.polls == 0 else b'{"items":[]}'
                outer.polls += 1
                if outer.polls >= 2:
                    outer.second.set()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def connector(self):
        """The project's connectors section; the model waits for `held` before it answers."""
        return ("connectors:\n  - type: http_poll\n    name: feed\n"
                f"    url: http://127.0.0.1:{self.server.server_address[1]}/feed\n    interval_secs: 1\n"
                "    extract: {items: '$.items[*]', stream_id: $.s, content: $.c}\n"
                "    cursor: {param: since, from_item: $.id}\n")

    def held(self, first):
        # The second poll comes once the first answer's cycle has ended.
        self.second.wait(600)
        return DONE

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def poll_answer(items, content):
    return json.dumps({"items": [{"s": "a", "c": content(i)} for i in range(items)]},
                      separators=(",", ":")).encode()


def poll_case(name, tmp, module_dir, body, small_body):
    def one(data):
        feed = Feed(data)
        try:
            return case_run(tmp, module_dir, feed.held, extra=feed.connector())
        finally:
            feed.close()

    report(name, len(body), one(small_body)[0], *one(body))


def case_run(tmp, module_dir, answer, files=None, entry=None, tools=(), extra=""):
    model = Model(answer)
    try:
        peak, code, out, err = run_peak_mb(tmp / "project", module_dir, model, files, entry, tools, extra)
    finally:
        model.close()
    return peak, f"exit {code}; " + (err.strip().splitlines() or [""])[0][:150]


def report(name, size, base, peak, said):
    cost = peak - base
    print(f"{name:<17} answer {size / MB:6.1f} MB  peak {peak:7.1f} MB  small answer {base:6.1f} MB  "
          f"cost {cost:7.1f} MB = {cost / (size / MB):5.2f} x  ({said})", flush=True)


def case(name, tmp, module_dir, model_answer, small_answer, size, server=None, small_server=None, entry=None,
         tools=()):
    base, _ = case_run(tmp, module_dir, small_answer, small_server, entry, tools)
    peak, said = case_run(tmp, module_dir, model_answer, server, entry, tools)
    report(name, size, base, peak, said)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--module-dir")
    parser.add_argument("--serve", nargs=2)
    args = parser.parse_args()
    if args.serve:
        serve(*args.serve)
        return
    s = args.scale
    want = lambda n: not args.only or n in args.only  # noqa: E731
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velk_peer_bench_"))
    try:
        small_list = tmp / "small_list.json"
        write_tool_list(small_list, 1, lambda i: '{"name":"t1","inputSchema":{}}')
        small_call = tmp / "small_call.json"
        write_call_result(small_call, 1)
        done = lambda first: DONE  # noqa: E731

        if want("list-allow") or want("list-deny"):
            big_list = tmp / "big_list.json"
            size = write_tool_list(big_list, int(1_700_000 * s), lambda i: '{"name":"t%d","inputSchema":{}}' % i)
            for name, entry in (("list-allow", {"allow": ["t1"]}), ("list-deny", {"deny": ["t2"]})):
                if want(name):
                    case(name, tmp, args.module_dir, done, done, size, [str(big_list), str(small_call)],
                         [str(small_list), str(small_call)], entry, ["mcp__big__t1"])
        for name, tool in (("description", lambda n: '{"name":"t1","description":"%s"}' % ("d" * n)),
                           ("schema", lambda n: '{"name":"t1","inputSchema":{"type":"object","description":"%s"}}'
                            % ("d" * n)),
                           ("description-kept", lambda n: '{"name":"t1","description":"%s"}' % ("d" * (n // 8)))):
            if want(name):
                path = tmp / f"{name}.json"
                size = write_tool_list(path, 1, lambda i: tool(int(60 * MB * s)))
                case(name, tmp, args.module_dir, done, done, size, [str(path), str(small_call)],
                     [str(small_list), str(small_call)], {"allow": ["t1"]}, ["mcp__big__t1"])
        if want("call-result"):
            path = tmp / "call.json"
            size = write_call_result(path, int(2_000_000 * s))
            case("call-result", tmp, args.module_dir, call_once("mcp__big__t1"), call_once("mcp__big__t1"), size,
                 [str(small_list), str(path)], [str(small_list), str(small_call)], {"allow": ["t1"]},
                 ["mcp__big__t1"])
        if want("model-reply"):
            big = model_reply(int(750_000 * s))
            small = model_reply(1)
            case("model-reply", tmp, args.module_dir, lambda first: big if first else DONE,
                 lambda first: small if first else DONE, len(big))
        if want("model-text"):
            text = json.dumps({"model": "m", "choices": [{"index": 0, "message": {
                "role": "assistant", "content": "t" * int(60 * MB * s)}}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode()
            case("model-text", tmp, args.module_dir, lambda first: text, lambda first: DONE, len(text))
        if want("poll-items"):
            poll_case("poll-items", tmp, args.module_dir, poll_answer(int(650_000 * s), lambda i: "x"),
                      poll_answer(1, lambda i: "x"))
        if want("poll-item"):
            poll_case("poll-item", tmp, args.module_dir, poll_answer(1, lambda i: "t" * int(12 * MB * s)),
                      poll_answer(1, lambda i: "x"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
