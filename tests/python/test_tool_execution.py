"""Tools as a model drives them through `velk run`: real bash, real files, a
stand-in model on 127.0.0.1 that calls the tools a test scripts, and the
event store checked afterwards.

Every velk started here carries a tag in its environment, which its shells
and everything they start inherit, so a test can tell whether any of them
outlived the run.
"""

import hashlib
import json
import os
import pathlib
import socket
import sqlite3
import subprocess
import sys
import threading
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from cli_support import tagged_processes, velk_command  # noqa: E402

PIPELINE = """name: one
steps:
  - id: only
    agent: worker
    task: "do it"
"""


class Velk:
    """Runs `velk` with a process tag (and extra environment)."""

    def __init__(self, **env):
        self.tag = uuid.uuid4().hex
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env.update(env, VELK_TEST_TAG=self.tag)

    def run(self, *args, stdin_text=None, timeout=180):
        return subprocess.run([velk_command(), *args], capture_output=True, text=True, env=self.env,
                              timeout=timeout, input=stdin_text,
                              stdin=None if stdin_text is not None else subprocess.DEVNULL)

    def peak_rss_kb(self, *args):
        """Runs velk from a fresh interpreter and returns (result, the child's peak RSS in kB)."""
        probe = ("import resource, subprocess, sys\n"
                 "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
                 "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        out = subprocess.run([sys.executable, "-c", probe, velk_command(), *args], capture_output=True,
                             text=True, env=self.env, timeout=180, stdin=subprocess.DEVNULL)
        code, rss = out.stdout.split()
        return int(code), int(rss)

    def left(self):
        """Live processes carrying this tag, velk itself excluded (it has ended)."""
        return tagged_processes(self.tag)


def tool_results(body):
    return [m["content"] for m in body["messages"] if m["role"] == "tool"]


def results_seen(llm):
    """Each tool result as the model first saw it (later requests may mask older ones)."""
    return [b["messages"][-1]["content"] for b in llm.requests if b["messages"][-1]["role"] == "tool"]


def scripted(calls):
    """A model that makes the calls one per turn ((name, arguments) pairs),
    then answers with every tool result it saw, as JSON."""
    def reply(body):
        done = len(tool_results(body))
        if done < len(calls):
            name, args = calls[done]
            return {"role": "assistant", "content": None, "tool_calls": [
                {"id": f"c{done}", "type": "function",
                 "function": {"name": name, "arguments": args if isinstance(args, str) else json.dumps(args)}}]}
        return json.dumps(tool_results(body))
    return reply


def worker(tools, iterations=40):
    return {"worker": f"name: worker\nsystem_prompt: s\nmax_iterations: {iterations}\ntools: {json.dumps(tools)}\n"}


def events(root):
    with sqlite3.connect(root / ".velk" / "events.db") as db:
        return db.execute("SELECT stream_id, kind_tag, data, source FROM events ORDER BY id").fetchall()


def payload(row_data):
    return json.loads(row_data)["kind"]["data"]


def store_bytes(root):
    data = b""
    for p in (root / ".velk").iterdir():
        data += p.read_bytes()
    return data


SHELL_TOOL = """name: {name}
description: d
parameters:
  type: object
  properties:
    msg: {{type: string}}
implementation:
  kind: shell
  command_template: {template}
"""


# ---- secrets of ${env.*} in shell templates ----

SECRET = "s3cr3t-Value-41"


@pytest.mark.parametrize("asked", [False, True])
def test_env_secret_reaches_the_command_and_nothing_else(tmp_path, asked):
    template = json.dumps("printf '%s' '${env.VELK_E2E_SECRET}' | sha256sum # ${args.msg}")
    allow = '[]' if asked else '["printf *", "sha256sum*"]'
    with LlmStandIn(scripted([("check", {"msg": "x"})])) as llm:
        write_project(tmp_path, llm.base_url, {"one": PIPELINE}, worker(["check"]),
                      extra=f"policy:\n  enabled: true\n  allow: {allow}\n"
                            "approvals:\n  - type: terminal\n    name: desk\ndefault_approval_channel: desk\n")
        (tmp_path / "tools" / "check.yml").write_text(SHELL_TOOL.format(name="check", template=template))
        velk = Velk(VELK_E2E_SECRET=SECRET)
        r = velk.run("run", "one", "-d", str(tmp_path), stdin_text="y\n" if asked else "")
    assert r.returncode == 0, r.stderr
    # The command received the secret (it printed its digest, its own business).
    assert results_seen(llm) == [hashlib.sha256(SECRET.encode()).hexdigest() + "  -"]
    rows = events(tmp_path)
    kinds = [k for _, k, _, _ in rows]
    assert ("approval_requested" in kinds) == asked
    if asked:
        assert "approval_granted" in kinds
        assert "${env.VELK_E2E_SECRET}" in r.stdout  # the prompt shows the display form
    emitted = [payload(d) for _, k, d, _ in rows if k == "intention_emitted"]
    assert "${env.VELK_E2E_SECRET}" in emitted[0]["intention_data"]
    for row in rows:
        assert SECRET not in json.dumps(row)
    assert SECRET.encode() not in store_bytes(tmp_path)
    assert SECRET not in r.stdout and SECRET not in r.stderr


# ---- values in shell templates ----

VALUES = ["x >> ../f", "$(touch p)", "`touch q`", "'", "*", "a b", "a\nb", "~", 3, "-n", ""]


def test_template_values_are_echoed_whole_and_change_nothing(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "a-file").write_text("")  # something for "*" to match, were it a glob
    calls = [("say", {"msg": v}) for v in VALUES]
    with LlmStandIn(scripted(calls)) as llm:
        write_project(root, llm.base_url, {"one": PIPELINE}, worker(["say"]),
                      extra="policy:\n  enabled: true\n  allow: [\"printf *\"]\n"
                            "approvals:\n  - type: terminal\n    name: desk\ndefault_approval_channel: desk\n")
        (root / "tools" / "say.yml").write_text(
            SHELL_TOOL.format(name="say", template=json.dumps("printf '%s' ${args.msg}")))
        before = sorted(p.name for p in tmp_path.rglob("*"))
        # A value with a line break does not match the one-line allow rule: a
        # person is asked (through the pipe) about that one.
        r = Velk().run("run", "one", "-d", str(root), stdin_text="y\n" * 3)
    assert r.returncode == 0, r.stderr
    assert results_seen(llm) == [str(v) if v != "" else "(no output)" for v in VALUES]
    after = sorted(p.name for p in tmp_path.rglob("*") if ".velk" not in p.parts)
    assert after == [n for n in before if n != ".velk"] or set(after) <= set(before)
    assert not (tmp_path / "f").exists() and not (root / "p").exists() and not (root / "q").exists()
    commands = [json.loads(payload(d)["intention_data"])["data"]["command"]
                for _, k, d, _ in events(root) if k == "intention_emitted"]
    assert commands[VALUES.index(3)] == "printf '%s' 3"  # a number is inserted as its JSON text
    assert commands[VALUES.index("a b")] == "printf '%s' 'a b'"
    asked = [d for _, k, d, _ in events(root) if k == "approval_requested"]
    assert len(asked) == 1 and "a\\nb" in asked[0]


# ---- URL values ----

class Recorder:
    """An HTTP receiver on `host` recording every request that reaches it."""

    def __init__(self, host="127.0.0.1"):
        self.requests = []
        outer = self

        class Server(ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.requests.append({"method": self.command, "path": self.path, "body": body.decode(),
                                       "authorization": self.headers.get("Authorization")})
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            do_GET = do_POST = answer

        self.server = Server((host, 0), Handler)
        self.host = f"[{host}]" if ":" in host else host
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def paths(self):
        return [r["path"] for r in self.requests]

    @property
    def base(self):
        return f"http://{self.host}:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_http_tool_values_arrive_as_one_query_value(tmp_path):
    values = ["weather in paris", "a&key=evil#x", "100%", "already%20encoded", "é?x=/y", "plain"]
    server = Recorder()
    try:
        with LlmStandIn(scripted([("search", {"q": v}) for v in values])) as llm:
            write_project(tmp_path, llm.base_url, {"one": PIPELINE}, worker(["search"]))
            (tmp_path / "tools" / "search.yml").write_text(
                "name: search\ndescription: d\nparameters: {type: object}\nimplementation:\n  kind: http\n"
                f"  method: GET\n  url: \"{server.base}/find?q=${{args.q}}&key=AUTHOR\"\n")
            r = Velk().run("run", "one", "-d", str(tmp_path))
    finally:
        server.close()
    assert r.returncode == 0, r.stderr
    assert results_seen(llm) == ["ok"] * len(values)
    for path, value in zip(server.paths, values):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
        assert query == {"q": [value], "key": ["AUTHOR"]}, path


# ---- HTTP tool templates against hostile values ----

TOKEN = "tok-Author-77"
HTTP_TOOL = """name: {name}
description: d
parameters: {{type: object}}
implementation:
  kind: http
  method: {method}
  url: {url}
"""
AUTHOR_HEADER = '  headers: {Authorization: "Bearer ${env.API_TOKEN}"}\n'
REFUSED = "[tool error] http tool '{}': the filled URL leaves the scheme, host and port that its template names; " \
          "nothing was sent"


def test_http_tool_values_fill_their_place_and_never_move_the_request(tmp_path):
    author, other, v6 = Recorder("127.0.0.1"), Recorder("127.0.0.2"), Recorder("::1")
    port = author.server.server_address[1]
    elsewhere = f"127.0.0.2:{other.server.server_address[1]}"
    tools = {
        "search": ("POST", f"{author.base}/search", '{"query": "${args.q}", "max_results": 5}'),
        "count": ("POST", f"{author.base}/count", '{"query": "${args.q}", "max_results": ${args.n}}'),
        "api": ("GET", author.base + "${args.path}", None),
        "find": ("GET", author.base + "/search${args.q}?key=${env.API_TOKEN}", None),
        "fetch": ("GET", "${args.url}", None),
        "reader": ("GET", author.base + "/r/${args.url}", None),
        "v6": ("GET", v6.base + "/v6/${args.p}", None),
        "sub": ("GET", f"http://127.0.0.${{args.last}}:{port}/sub", None),
    }
    # (tool, arguments, where the request lands: receiver, method, path, body check; None: refused, nothing sent)
    table = [
        ("search", {"q": "cats"}, (author, "POST", "/search", '{"query": "cats", "max_results": 5}')),
        ("search", {"q": 'say "hi"'}, (author, "POST", "/search", {"query": 'say "hi"', "max_results": 5})),
        ("search", {"q": 'x", "max_results": 999, "extra": "y'},
         (author, "POST", "/search", {"query": 'x", "max_results": 999, "extra": "y', "max_results": 5})),
        ("count", {"q": "a", "n": 7}, (author, "POST", "/count", '{"query": "a", "max_results": 7}')),
        ("count", {"q": "a", "n": "7"}, (author, "POST", "/count", '{"query": "a", "max_results": 7}')),
        ("count", {"q": "a", "n": '5, "extra": 1'},
         (author, "POST", "/count", {"query": "a", "max_results": '5, "extra": 1'})),
        ("api", {"path": "/v1/items"}, (author, "GET", "/v1/items", "")),
        ("api", {"path": "/a\\b"}, (author, "GET", "/a%5Cb", "")),
        ("api", {"path": "/q%40x"}, (author, "GET", "/q%40x", "")),
        ("api", {"path": f"@{elsewhere}/x"}, None),
        ("api", {"path": f"\\@{elsewhere}/x"}, None),
        ("api", {"path": f"%40{elsewhere}/x"}, None),
        ("api", {"path": f".nip.io@{elsewhere}/x"}, None),
        ("api", {"path": f":{other.server.server_address[1]}/x"}, None),
        ("find", {"q": "x#"}, (author, "GET", f"/searchx%23?key={TOKEN}", "")),
        ("find", {"q": "x?key=evil&"}, (author, "GET", f"/searchx%3Fkey=evil&?key={TOKEN}", "")),
        ("fetch", {"url": f"http://{elsewhere}/whole"}, (other, "GET", "/whole", "")),
        ("reader", {"url": f"http://{elsewhere}/page?x=1"}, (author, "GET", f"/r/http://{elsewhere}/page?x=1", "")),
        ("v6", {"p": "x"}, (v6, "GET", "/v6/x", "")),
        ("sub", {"last": "1"}, (author, "GET", "/sub", "")),
    ]
    try:
        with LlmStandIn(scripted([(tool, args) for tool, args, _ in table])) as llm:
            write_project(tmp_path, llm.base_url, {"one": PIPELINE}, worker(sorted(tools), iterations=len(table) + 1))
            for name, (method, url, body) in tools.items():
                # The tool that takes a whole URL carries no credential of the author's.
                text = HTTP_TOOL.format(name=name, method=method, url=json.dumps(url))
                text += AUTHOR_HEADER if name != "fetch" else ""
                if body is not None:
                    text += f"  body_template: {json.dumps(body)}\n"
                (tmp_path / "tools" / f"{name}.yml").write_text(text)
            r = Velk(API_TOKEN=TOKEN).run("run", "one", "-d", str(tmp_path))
    finally:
        for receiver in (author, other, v6):
            receiver.close()
    assert r.returncode == 0, r.stderr
    assert results_seen(llm) == [REFUSED.format(tool) if lands is None else "ok" for tool, _, lands in table]
    for receiver in (author, other, v6):
        expected = [lands for _, _, lands in table if lands is not None and lands[0] is receiver]
        assert len(receiver.requests) == len(expected), receiver.requests
        for got, (_, method, path, body) in zip(receiver.requests, expected):
            assert (got["method"], got["path"]) == (method, path)
            assert (json.loads(got["body"]) if isinstance(body, dict) else got["body"]) == body
            # The author's header goes with the author's URL only.
            assert got["authorization"] == (None if receiver is other else f"Bearer {TOKEN}")
    assert TOKEN not in json.dumps(other.requests)


# ---- the shell session ----

ALLOW_ALL = "policy:\n  enabled: true\n  allow: [\"*\"]\n"


def shell(command, timeout):
    return ("execute_shell_command", {"command": command, "timeout_secs": timeout})


def test_shell_commands_end_without_their_timeout_and_bytes_that_are_not_utf8_are_shown(tmp_path):
    calls = [shell("echo hi # note", 60), shell("cat", 60), shell("printf '\\377\\nLEFTOVER\\n'", 60),
             shell("echo clean", 60)]
    with LlmStandIn(scripted(calls)) as llm:
        write_project(tmp_path, llm.base_url, {"one": PIPELINE}, worker(["execute_shell_command"]), extra=ALLOW_ALL)
        velk = Velk()
        r = velk.run("run", "one", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    # Each its own result: none waited for its 60-second timeout, which would end it as timed out.
    assert results_seen(llm) == [
        "hi", "(no output)", "\ufffd\nLEFTOVER", "clean"]
    assert velk.left() == []


def test_endless_output_keeps_memory_bounded(tmp_path):
    with LlmStandIn(scripted([shell("cat /dev/zero", 3), shell("yes", 2)])) as llm:
        write_project(tmp_path, llm.base_url, {"one": PIPELINE}, worker(["execute_shell_command"]), extra=ALLOW_ALL)
        code, rss_kb = Velk().peak_rss_kb("run", "one", "-d", str(tmp_path))
    assert code == 0
    results = results_seen(llm)
    assert results[0].startswith("[tool error] command timed out after 3s\nstdout: \0")
    assert "\0...\n[truncated at 2000 chars]\nstderr: " in results[0]
    assert results[1].startswith("[tool error] command timed out after 2s\nstdout: y\ny\n")
    assert rss_kb < 200 * 1024, rss_kb


def test_timed_out_command_leaves_no_process_behind(tmp_path):
    calls = [shell("sleep 3031 & bash -c 'trap \"\" TERM; sleep 3032'", 1), shell("echo after", 10)]
    with LlmStandIn(scripted(calls)) as llm:
        write_project(tmp_path, llm.base_url, {"one": PIPELINE}, worker(["execute_shell_command"]), extra=ALLOW_ALL)
        velk = Velk()
        r = velk.run("run", "one", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    # The shell was ended with its command: the next call is told.
    assert results_seen(llm) == [
        "[tool error] shell session error: command timed out after 1s",
        f"the shell ended; this call runs in a new one, in {tmp_path}\nafter"]
    assert velk.left() == []


def test_parallel_steps_on_one_stream_close_every_shell(tmp_path):
    pipeline = ("name: two\nsteps:\n  - id: a\n    agent: worker\n    task: \"A\"\n"
                "  - id: b\n    agent: worker\n    task: \"B\"\n")

    def reply(body):
        results = tool_results(body)
        if results:
            return results[0]
        which = "A" if any(m["role"] == "user" and m["content"].endswith("A") for m in body["messages"]) else "B"
        return {"role": "assistant", "content": None, "tool_calls": [
            {"id": "c", "type": "function", "function": {
                "name": "execute_shell_command",
                "arguments": json.dumps({"command": f"sleep 1; echo ran-{which}"})}}]}

    with LlmStandIn(reply) as llm:
        write_project(tmp_path, llm.base_url, {"two": pipeline}, worker(["execute_shell_command"]), extra=ALLOW_ALL)
        velk = Velk()
        r = velk.run("run", "two", "-d", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert sorted(results_seen(llm)) == ["ran-A", "ran-B"]
    rows = events(tmp_path)
    started = [s for s, k, _, _ in rows if k == "shell_session_started"]
    closed = [payload(d)["reason"] for _, k, d, _ in rows if k == "shell_session_closed"]
    assert len(started) == 2 and len(set(started)) == 1
    assert sorted(closed) == ["lru_evict", "workflow_end"]
    assert velk.left() == []


# ---- file tools ----

FILES = "contracts:\n  file_write:\n    allowed_dirs: [\".\"]\n"


def test_file_tools_stay_inside_the_project(tmp_path):
    root, outside = tmp_path / "root", tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("the secret")
    calls = [("read_file", {"path": "link/secret.txt"}), ("write_file", {"path": "link/pwned", "content": "x"}),
             ("write_file", {"path": "link/new/pwned", "content": "x"}), ("read_file", {"path": "fifo"}),
             ("write_file", {"path": "alias/ok.txt", "content": "fine"}), ("read_file", {"path": "alias/ok.txt"}),
             ("write_file", {"path": "dangling", "content": "x"})]
    with LlmStandIn(scripted(calls)) as llm:
        write_project(root, llm.base_url, {"one": PIPELINE}, worker(["read_file", "write_file"]), extra=FILES)
        (root / "sub").mkdir()
        (root / "link").symlink_to(outside)
        (root / "alias").symlink_to("sub")
        (root / "dangling").symlink_to(tmp_path / "nowhere")
        os.mkfifo(root / "fifo")
        r = Velk().run("run", "one", "-d", str(root))
    assert r.returncode == 0, r.stderr
    # The contract follows the links: writes that lead outside, or through a
    # link to nowhere, go to a person, who is not there to approve them.
    assert results_seen(llm) == [
        "[tool error] refused to read link/secret.txt: it leads outside the project root",
        "[rejected by human]",
        "[rejected by human]",
        "[tool error] refused to read fifo: not a regular file",
        "Written 4 bytes to alias/ok.txt",
        "fine",
        "[rejected by human]",
    ]
    assert sorted(p.name for p in outside.iterdir()) == ["secret.txt"]
    assert not (tmp_path / "nowhere").exists()
    assert (root / "sub" / "ok.txt").read_text() == "fine"


def test_reading_a_huge_file_keeps_memory_bounded(tmp_path):
    with LlmStandIn(scripted([("read_file", {"path": "huge.bin"})])) as llm:
        write_project(tmp_path, llm.base_url, {"one": PIPELINE}, worker(["read_file"]))
        with open(tmp_path / "huge.bin", "wb") as f:
            f.truncate(1 << 30)  # sparse: a gigabyte of zero bytes, made at once
        code, rss_kb = Velk().peak_rss_kb("run", "one", "-d", str(tmp_path))
    assert code == 0
    assert results_seen(llm) == ["\0" * 8000 + "...\n[truncated at 8000 chars]"]
    assert rss_kb < 200 * 1024, rss_kb
