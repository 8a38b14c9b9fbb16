"""An `http_poll` connector with a persisted cursor, killed with `kill -9` while it
publishes an answer of thousands of items, then started again and drained.

The feed is a stand-in endpoint on 127.0.0.1 that answers every item above the
`since` cursor; each item asks for pipeline `mark`, whose one tool step appends
the item's text to an effects file. The kill comes at a seeded number of stored
items. After the restart has ended every request, the store must hold each item
once (its message and its request), each request one end, and the effects file
each item at most once (exactly once for each run that succeeded).

VELK_POLL_KILL_ROUNDS sets the number of rounds and VELK_POLL_KILL_SEED the
first seed; a failing round names its seed. Waits are bounded guards only.
"""

import collections
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import velk_command, wait_until  # noqa: E402
from test_cli_serve import Serve, clean_env, events  # noqa: E402
from test_serve_once import MARK_TOOL  # noqa: E402

ROUNDS = int(os.environ.get("VELK_POLL_KILL_ROUNDS", "2"))
SEED = int(os.environ.get("VELK_POLL_KILL_SEED", "20261217"))
ITEMS = 3000
GUARD = 300  # seconds; only a guard against a hang

MARK_PIPELINE = "name: mark\nsteps:\n  - id: only\n    tool: mark\n    args: {word: \"${inputs.message}\"}\n"


class Feed:
    """Answers GET /feed?since=N with the items whose id is above N (all of them without `since`)."""

    def __init__(self, count):
        self.count = count
        self.asked = []
        feed = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                since = int(query["since"][0]) if "since" in query else 0
                feed.asked.append(since)
                items = [{"id": i, "chat": f"chat-{i % 7}", "text": f"item-{i}"}
                         for i in range(since + 1, feed.count + 1)]
                body = json.dumps({"items": items}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/feed"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def poll_project(root, feed_url, effects):
    for d in ("pipelines", "tools", ".velk"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "project.yml").write_text(
        "name: t\nllm:\n  provider: openai\n  model: m\n  base_url: http://127.0.0.1:9/v1\n  api_key: k\n"
        "connectors:\n  - type: http_poll\n    name: feed\n    url: " + feed_url + "\n    interval_secs: 1\n"
        "    extract: {items: '$.items[*]', stream_id: $.chat, content: $.text}\n"
        "    cursor: {param: since, from_item: $.id}\n"
        "    pipeline: mark\n")
    (root / "pipelines" / "mark.yml").write_text(MARK_PIPELINE)
    (root / "tools" / "mark.py").write_text(MARK_TOOL.replace("EFFECTS", repr(str(effects))))


def stored_of(root, kind):
    return [e for e in events(root) if e.kind["type"] == kind and e.source == "feed"]


def count_rows(root, kind):
    import sqlite3
    db = sqlite3.connect(f"file:{root / '.velk' / 'events.db'}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute("SELECT COUNT(*) FROM events WHERE kind_tag = ? AND source = 'feed'", (kind,)).fetchone()[0]
    finally:
        db.close()


def drained(root):
    all_events = events(root)
    asked = {e.correlation_id for e in all_events if e.kind["type"] == "PipelineRequested" and e.source == "feed"}
    ended = {e.correlation_id for e in all_events if e.kind["type"] == "PipelineCompleted"}
    return len(asked) >= ITEMS and asked <= ended


@pytest.mark.parametrize("index", range(ROUNDS))
def test_items_of_an_answer_cut_by_a_kill_are_published_once(tmp_path, index):
    seed = SEED + index
    rng = random.Random(seed)
    kill_at = rng.randint(1, ITEMS - 1)
    effects = tmp_path / "effects.txt"
    feed = Feed(ITEMS)
    try:
        poll_project(tmp_path, feed.url, effects)
        with Serve(tmp_path, pipeline="mark") as first:
            first.ready()
            wait_until(lambda: count_rows(tmp_path, "user_message_received") >= kill_at,
                       f"{kill_at} items stored", wait=GUARD, step=0.005)
            os.killpg(first.proc.pid, signal.SIGKILL)
            first.proc.wait()
        at_kill = count_rows(tmp_path, "user_message_received")
        with Serve(tmp_path, pipeline="mark") as second:
            second.ready()
            wait_until(lambda: drained(tmp_path), "every item stored and ended", wait=GUARD, step=0.2)
            second.interrupt()
            status, _, err = second.finish(timeout=GUARD)
    finally:
        feed.close()
    where = f"VELK_POLL_KILL_SEED={seed} VELK_POLL_KILL_ROUNDS=1 (killed at {at_kill} items)"
    assert status == 0, f"{where}: {err}"

    expected = {f"item-{i}" for i in range(1, ITEMS + 1)}
    for kind in ("UserMessageReceived", "PipelineRequested"):
        rows = stored_of(tmp_path, kind)
        texts = collections.Counter(
            e.kind["data"]["content"]["User"] if kind == "UserMessageReceived" else e.kind["data"]["inputs"]["message"]
            for e in rows)
        assert set(texts) == expected, f"{where}: {kind} missing {sorted(expected - set(texts))[:5]}"
        twice = {t: n for t, n in texts.items() if n > 1}
        assert twice == {}, f"{where}: {kind} stored more than once: {len(twice)}, e.g. {sorted(twice)[:5]}"

    all_events = events(tmp_path)
    ends = collections.Counter(e.correlation_id for e in all_events if e.kind["type"] == "PipelineCompleted")
    requests = stored_of(tmp_path, "PipelineRequested")
    assert all(ends[r.correlation_id] == 1 for r in requests), f"{where}: a request without exactly one end"
    succeeded = {e.correlation_id for e in all_events
                 if e.kind["type"] == "PipelineCompleted" and e.kind["data"]["success"]}
    done = collections.Counter(effects.read_text().split())
    assert max(done.values()) == 1, f"{where}: a tool effect happened twice"
    for r in requests:
        if r.correlation_id in succeeded:
            assert done[r.kind["data"]["inputs"]["message"]] == 1, f"{where}: a successful run left no effect"
    # The restart asked from the cursor stored before the kill, then from the last item on.
    assert feed.asked[-1] == ITEMS, feed.asked

    verify = subprocess.run([velk_command(), "verify", "-d", str(tmp_path)], capture_output=True, text=True,
                            timeout=GUARD, stdin=subprocess.DEVNULL, env=clean_env())
    assert verify.returncode == 0, verify.stdout + verify.stderr
