"""Two `velk serve` processes of different pipelines on one project: each
connector entry ingests in one of them only.

The project has a cron, a `file_read` and a webhook entry, all naming pipeline
`main`, whose one tool step appends the message to an effects file; `other` is
served beside it. Whichever serve starts first holds the entries, the later one
names each on standard error and starts none, and every line, tick and post is
stored, run and marked once.
"""

import collections
import os
import pathlib
import re
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import listening_port, post_hook, wait_until  # noqa: E402
from test_cli_serve import Serve, events  # noqa: E402
from test_poll_across_kill import MARK_TOOL  # noqa: E402

from _velk_core import EventStore  # noqa: E402

TOKEN = "shared-token"
LINES = [f"line-{i}" for i in range(6)]
PIPELINES = {
    "main": "name: main\nsteps:\n  - id: only\n    tool: mark\n    args: {word: \"${inputs.message}\"}\n",
    "other": "name: other\nsteps:\n  - id: only\n    tool: mark\n    args: {word: \"other\"}\n",
}
CONNECTORS = """connectors:
  - type: cron
    name: ticks
    every_secs: 1
    content: tick
    pipeline: main
  - type: file_read
    name: batch
    path: batch.txt
    pipeline: main
  - type: http_inbound
    name: hook
    port: 0
    path: /hook
    auth: {type: bearer, token: "${env.HOOK_TOKEN}"}
    extract: {stream_id: $.chat, content: $.text}
    pipeline: main
"""
LEFT = re.compile(r"^connector '(\w+)' \((\w+)\): not started: process (\d+) ingests it into this store$", re.M)


def shared_project(root, effects):
    for d in ("pipelines", "tools", ".velk"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "project.yml").write_text(
        "name: t\nllm:\n  provider: openai\n  model: m\n  base_url: http://127.0.0.1:9/v1\n  api_key: k\n"
        + CONNECTORS)
    for name, text in PIPELINES.items():
        (root / "pipelines" / f"{name}.yml").write_text(text)
    (root / "tools" / "mark.py").write_text(MARK_TOOL.replace("EFFECTS", repr(str(effects))))
    (root / "batch.txt").write_text("\n".join(LINES) + "\n")
    (root / ".env").write_text(f"HOOK_TOKEN={TOKEN}\n")


def messages(root):
    return [e for e in events(root) if e.kind["type"] == "UserMessageReceived"]


@pytest.mark.parametrize("first_pipeline", ["main", "other"])
def test_two_serves_of_one_project_ingest_each_entry_once(tmp_path, first_pipeline):
    effects = tmp_path / "effects.txt"
    shared_project(tmp_path, effects)
    later_pipeline = "other" if first_pipeline == "main" else "main"
    with Serve(tmp_path, pipeline=first_pipeline) as first:
        first.ready()
        with Serve(tmp_path, pipeline=later_pipeline) as later:
            later.ready()
            port = wait_until(lambda: listening_port(first.proc.pid), "the first serve's webhook")
            assert listening_port(later.proc.pid) is None
            assert [post_hook(port, TOKEN, f"chat-{i}", f"post-{i}") for i in range(3)] == [200] * 3
            wait_until(lambda: sum(1 for e in messages(tmp_path) if e.source == "ticks") >= 3, "three ticks",
                       wait=60)
            wait_until(lambda: len(messages(tmp_path)) >= len(LINES) + 3 + 3, "every line and post")

            def all_ended():
                evs = events(tmp_path)
                asked = {e.correlation_id for e in evs if e.kind["type"] == "PipelineRequested"}
                return asked <= {e.correlation_id for e in evs if e.kind["type"] == "PipelineCompleted"}
            wait_until(all_ended, "every request ended")
            first.interrupt()
            first_status, _, first_err = first.finish()
            wait_until(all_ended, "every request ended after the stop")
            later.interrupt()
            later_status, _, later_err = later.finish()
    assert (first_status, later_status) == (0, 0), first_err + later_err
    left = {(name, kind, int(pid)) for name, kind, pid in LEFT.findall(later_err)}
    assert left == {("ticks", "cron", first.proc.pid), ("batch", "file_read", first.proc.pid),
                    ("hook", "http_inbound", first.proc.pid)}, later_err
    assert LEFT.findall(first_err) == []

    stored = messages(tmp_path)
    texts = collections.Counter(e.kind["data"]["content"]["User"] for e in stored)
    assert all(texts[t] == 1 for t in LINES + [f"post-{i}" for i in range(3)]), texts
    requests = [e for e in events(tmp_path) if e.kind["type"] == "PipelineRequested"]
    assert len({r.correlation_id for r in requests}) == len(requests) == len(stored)
    ends = collections.Counter(e.correlation_id for e in events(tmp_path) if e.kind["type"] == "PipelineCompleted")
    assert all(ends[r.correlation_id] == 1 for r in requests), ends
    done = collections.Counter(effects.read_text().split())
    assert done == texts, (done, texts)


@pytest.mark.parametrize("link", ["hard", "symbolic"])
def test_serves_reaching_the_store_by_another_name_share_its_entries(tmp_path, link):
    """A second project whose `store` names the first's database through a hard link or a symlink, serving
    another pipeline: the entries are the file's, whatever its name, so the later serve takes none of
    them. No line is read and no post sent: the file is only claimed."""
    first_root, later_root = tmp_path / "a", tmp_path / "b"
    for root in (first_root, later_root):
        root.mkdir()
        shared_project(root, tmp_path / "effects.txt")
        (root / "batch.txt").write_text("")
    db = first_root / ".velk" / "events.db"
    EventStore(str(db))  # the file a hard link needs
    other_name = tmp_path / "elsewhere" / "ev.db"
    other_name.parent.mkdir()
    if link == "hard":
        os.link(db, other_name)
    else:
        other_name.symlink_to(db)
    project = later_root / "project.yml"
    project.write_text(project.read_text() + f"store: sqlite:{other_name}\n")
    with Serve(first_root, pipeline="main") as first:
        first.ready()
        with Serve(later_root, pipeline="other") as later:
            later.ready()
            assert listening_port(later.proc.pid) is None
            later.interrupt()
            later_status, _, later_err = later.finish()
        first.interrupt()
        first_status, _, first_err = first.finish()
    assert (first_status, later_status) == (0, 0), first_err + later_err
    # Through a symlink the holder's note is found beside the same resolved name; through a hard link
    # it lies beside the other name, and the holder is "?".
    holder = "?" if link == "hard" else str(first.proc.pid)
    pattern = re.compile(r"^connector '(\w+)' \((\w+)\): not started: process (\d+|\?) ingests it into this store$",
                         re.M)
    assert set(pattern.findall(later_err)) == {("ticks", "cron", holder), ("batch", "file_read", holder),
                                               ("hook", "http_inbound", holder)}, later_err
    assert pattern.findall(first_err) == []
