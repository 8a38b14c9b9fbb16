"""`velk events`, `velk verify` and `velk runs` run as a user runs them, over a
store written from the shared fixture (one stream of every sort, every kind)."""

import json
import os
import re
import sqlite3
import subprocess

import pytest
from cli_support import ALL_KINDS, project_with_all_kinds, velk_command

FIXTURE = ALL_KINDS
STYLE = re.compile(r"\x1b\[[0-9;]*m")
# `-s` naming a stream the store does not hold, with the project's root.
NO_SUCH = "error: no stream 'nosuch' in the event store at {}/.velk/events.db; `velk events` lists its streams\n"


def velk(*args, env_tz="UTC"):
    env = dict(os.environ, TZ=env_tz)
    return subprocess.run([velk_command(), *args], capture_output=True, text=True, env=env, timeout=60)


def plain(text):
    return STYLE.sub("", text)


@pytest.fixture
def project(tmp_path):
    return project_with_all_kinds(tmp_path)


def test_events_lines_with_and_without_styles(project):
    r = velk("events", "-d", str(project), "-s", "run-b", "-v")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("\x1b[1mStream 'run-b'\x1b[0m: 4 event(s)\n\n")
    assert plain(r.stdout) == (
        "Stream 'run-b': 4 event(s)\n\n"
        "#1    10:00:00.000 resume_forked source=fixture\n"
        "  parent: run-a\n  parent_corr: 123e4567-e89b-42d3-a456-426614174000\n  fork_at: write\n"
        "#2    10:00:00.000 pipeline_requested source=fixture\n"
        "  pipeline: research\n    depth: 3\n"
        "    #3    10:00:01.000 approval_denied source=fixture\n"
        "      id: ap-2\n      decided_by: orchestrator\n      reason: restart_timeout\n"
        "#4    10:00:02.500 pipeline_completed source=fixture\n"
        "  pipeline: research\n  success: false\n  error: step 'write' failed\n")
    # Colour of the kind tag and dim body lines.
    assert "\x1b[2m#3    10:00:01.000\x1b[0m \x1b[31m\x1b[1mapproval_denied\x1b[0m" in r.stdout
    assert "      \x1b[2mreason: restart_timeout\x1b[0m\n" in r.stdout


def test_events_cover_every_kind_and_raw_round_trips(project):
    import _velk_core
    text = velk("events", "-d", str(project), "-l", "100")
    assert text.returncode == 0, text.stderr
    tags = set(re.findall(r"\x1b\[1m([a-z_]+)\x1b\[0m", text.stdout))
    assert len(tags) == 30
    raw = velk("events", "-d", str(project), "--raw", "-l", "100")
    lines = raw.stdout.splitlines()
    fixture = FIXTURE.read_text().splitlines()
    assert len(lines) == len(fixture) == 33
    for got, written in zip(lines, fixture):
        assert list(json.loads(got)) == ["id", "stream_id", "sequence", "timestamp", "kind", "correlation_id",
                                         "causation_id", "source"]
        # Same event as written, now with its stored sequence.
        assert json.loads(got) | {"sequence": 0} == json.loads(written)
        assert _velk_core.Event.from_json(got).to_json() == got


KINDS = ("user_message_received, scheduled_task_triggered, agent_processing_started, agent_processing_completed, "
         "llm_call_started, llm_call_completed, tool_call_requested, approval_requested, approval_granted, "
         "approval_denied, tool_call_completed, intention_emitted, intention_evaluated, response_ready, "
         "workflow_started, workflow_node_started, workflow_node_completed, workflow_completed, memory_written, "
         "memory_deleted, context_compacted, shell_session_started, shell_session_closed, pipeline_requested, "
         "pipeline_completed, mcp_server_connected, mcp_server_disconnected, resume_forked, outbound_dispatched, "
         "outbound_failed")


@pytest.mark.parametrize("args", [[], ["-s", "run-a"], ["--raw"], ["-s", "run-a", "--raw"]])
def test_a_kind_named_as_raw_prints_it_selects_the_same_events(project, args):
    by_tag = velk("events", "-d", str(project), "-k", "llm_call_completed", *args)
    by_name = velk("events", "-d", str(project), "-k", "LlmCallCompleted", *args)
    assert by_tag.returncode == 0 and re.search("llm_call_completed|LlmCallCompleted", by_tag.stdout), by_tag
    assert by_name.stdout == by_tag.stdout and by_name.returncode == 0


def test_a_kind_filter_that_keeps_nothing_says_why(project, tmp_path):
    import _velk_core
    one = tmp_path / "one"
    (one / ".velk").mkdir(parents=True)
    store = _velk_core.EventStore(str(one / ".velk" / "events.db"))
    empty = tmp_path / "empty"
    (empty / ".velk").mkdir(parents=True)
    _velk_core.EventStore(str(empty / ".velk" / "events.db"))
    store.append(_velk_core.Event("s", {"type": "PipelineRequested", "data": {"pipeline": "p", "inputs": {}}}, "t"))
    del store
    cases = [
        (project, ["-k", "nonsense"], 1, "", f"error: unknown event kind 'nonsense'; expected one of: {KINDS}\n"),
        (project, ["-k", "nonsense", "-s", "run-a", "--raw"], 1, "",
         f"error: unknown event kind 'nonsense'; expected one of: {KINDS}\n"),
        (project, ["-k", "workflow_started", "-l", "1"], 0,
         "No events of kind 'workflow_started' among the first 1 event(s) of the store.\n", ""),
        (project, ["-k", "ToolCallCompleted", "-s", "run-b"], 0,
         "No events of kind 'tool_call_completed' in stream 'run-b'.\n", ""),
        # A stream the store does not hold is a mistyped name, whatever the options.
        (project, ["-k", "tool_call_completed", "-s", "nosuch"], 1, "", NO_SUCH.format(project)),
        (project, ["-s", "nosuch"], 1, "", NO_SUCH.format(project)),
        (project, ["-s", "nosuch", "--raw"], 1, "", NO_SUCH.format(project)),
        (project, ["-s", "nosuch", "-l", "0"], 1, "", NO_SUCH.format(project)),
        (project, ["-k", "tool_call_completed", "-s", "run-b", "--raw"], 0, "", ""),
        (one, ["-k", "workflow_started"], 0, "No events of kind 'workflow_started' in the store.\n", ""),
        (empty, ["-k", "workflow_started"], 0, "No events in the store.\n", ""),
        (empty, [], 0, "No events in the store.\n", ""),
        # A limit of 0 shows nothing of a store or stream that has events, and says so.
        (project, ["-l", "0"], 0, "Showing none of the 33 event(s) of the store: the limit is 0.\n", ""),
        (project, ["-k", "pipeline_requested", "-l", "0"], 0,
         "Showing none of the 33 event(s) of the store: the limit is 0.\n", ""),
        (project, ["-s", "run-b", "-l", "0"], 0, "Showing none of the 4 event(s) of stream 'run-b': the limit is 0.\n", ""),
        (project, ["-k", "pipeline_requested", "-s", "run-b", "-l", "0"], 0,
         "Showing none of the 4 event(s) of stream 'run-b': the limit is 0.\n", ""),
        (empty, ["-l", "0"], 0, "No events in the store.\n", ""),
    ]
    for root, args, status, out, err in cases:
        r = velk("events", "-d", str(root), *args)
        assert (r.returncode, r.stdout, r.stderr) == (status, out, err), args


def test_verify_intact_then_tampered(project):
    ok = velk("verify", "-d", str(project))
    assert (ok.returncode, ok.stderr) == (0, "")
    assert ok.stdout.endswith("\nAll 4 stream(s) verified successfully.\n")
    db = project / ".velk" / "events.db"
    typo = velk("verify", "-d", str(project), "-s", "nosuch")
    assert (typo.returncode, typo.stdout, typo.stderr) == (1, "", NO_SUCH.format(project))
    with sqlite3.connect(db) as con:
        con.execute("UPDATE events SET data = replace(data, 'idle', 'busy') WHERE stream_id = 'run-a'")
    bad = velk("verify", "-d", str(project))
    assert bad.returncode == 1
    # The break is said in the store's words, not as a connection error, with the store's path.
    failed = re.search(r"^  run-a: FAILED — (.*)$", bad.stdout, re.M).group(1)
    assert re.fullmatch(rf"Hash chain broken at event [0-9a-f-]{{36}}: hash mismatch \(computed '[0-9a-f]{{64}}', "
                        rf"stored '[0-9a-f]{{64}}'\) in {re.escape(str(db))}", failed), failed
    assert bad.stdout.endswith("  run-c: 3/3 events OK\n\n")
    assert bad.stderr == "error: hash chain verification failed for one or more streams\n"
    one = velk("verify", "-d", str(project), "-s", "run-a")
    assert (one.returncode, one.stdout, one.stderr) == (1, "", f"error: stream 'run-a': hash chain BROKEN — {failed}\n")


OTHER_ID = "11111111-2222-4333-8444-555555555555"
FIRST = "00000000-0000-4000-8000-000000000001"  # run-a's first row


def column_said(column, expected, got):
    return f"{column} column does not match the hashed event (expected '{expected}', got '{got}')"


# Each column of a row edited outside the system: (the column, its new value,
# the stream whose line fails, what that line says after the event's id).
COLUMN_EDITS = [
    ("event_id", OTHER_ID, "run-a", "hash mismatch"),
    ("stream_id", "run-z", "run-z", column_said("stream_id", "run-a", "run-z")),
    ("sequence", 0, "run-a", "sequence mismatch (expected 1, got 0)"),
    ("timestamp", "2026-03-14T09:00:01+00:00", "run-a",
     column_said("timestamp", "2026-03-14T09:00:00+00:00", "2026-03-14T09:00:01+00:00")),
    ("kind_tag", "workflow_completed", "run-a", column_said("kind_tag", "pipeline_requested", "workflow_completed")),
    ("data", "{}", "run-a", "hash mismatch"),
    ("correlation_id", OTHER_ID, "run-a", column_said("correlation_id", "NULL", OTHER_ID)),
    ("causation_id", OTHER_ID, "run-a", column_said("causation_id", "NULL", OTHER_ID)),
    ("source", "zz", "run-a", column_said("source", "fixture", "zz")),
    ("prev_hash", "0" * 64, "run-a", "prev_hash mismatch"),
    ("hash", "0" * 64, "run-a", "hash mismatch"),
]


def test_verify_names_each_column_edited_outside_the_system(project):
    """Every column of a row is checked against the hashed text: readers and the
    serve router select and decide by them, so an edited one must not pass."""
    db = project / ".velk" / "events.db"
    with sqlite3.connect(db) as con:
        pristine = sqlite3.connect(":memory:")
        con.backup(pristine)
    for column, value, stream, said in COLUMN_EDITS:
        with sqlite3.connect(db) as con:
            pristine.backup(con)
            assert con.execute(f"UPDATE events SET {column} = ? WHERE event_id = ?", (value, FIRST)).rowcount == 1
        r = velk("verify", "-d", str(project))
        assert r.returncode == 1, column
        event = OTHER_ID if column == "event_id" else FIRST
        line = next((l for l in r.stdout.splitlines() if l.startswith(f"  {stream}: FAILED")), r.stdout)
        assert line.startswith(f"  {stream}: FAILED — Hash chain broken at event {event}: {said}"), (column, line)
        assert line.endswith(f" in {db}"), (column, line)
    with sqlite3.connect(db) as con:
        pristine.backup(con)
    assert velk("verify", "-d", str(project)).returncode == 0


def test_an_unreadable_stored_event_names_the_store(project):
    db = project / ".velk" / "events.db"
    with sqlite3.connect(db) as con:
        assert con.execute("UPDATE events SET data = '{broken' WHERE event_id = ?", (FIRST,)).rowcount == 1
    for args, said in ((["events"], "failed to read events"), (["events", "-s", "run-a"], "failed to read stream")):
        r = velk(*args, "-d", str(project))
        assert r.returncode == 1 and r.stdout == "", args
        assert r.stderr.startswith(f"error: {said}: serialization error: "), r.stderr
        assert r.stderr.endswith(f" (an event stored in {db})\n"), r.stderr


def test_runs_table_and_raw(project):
    table = velk("runs", "-d", str(project))
    assert table.returncode == 0, table.stderr
    assert plain(table.stdout) == (
        "Runs: 3 total, showing 3\n\n"
        "  stream  pipeline  started              duration  status   prompt\n"
        "  run-c   digest    2026-03-14 11:00  —         ◷ running  \n"
        "  run-b   research  2026-03-14 10:00  2.500s    ✗ FAIL  depth=3  ↩ from run-a:write\n"
        "  run-a   research  2026-03-14 09:00  1:12      ✓ ok  depth=2 topic=" + "t" * 40 + "…\n")
    assert "\x1b[32m✓ ok\x1b[0m" in table.stdout
    # The start column is local time.
    # A POSIX zone text: needs no time zone database.
    shifted = velk("runs", "-d", str(project), env_tz="XST-5:30")
    assert "2026-03-14 14:30" in shifted.stdout
    raw = [json.loads(line) for line in velk("runs", "-d", str(project), "--raw", "-l", "2").stdout.splitlines()]
    assert [r["stream_id"] for r in raw] == ["run-c", "run-b"]
    assert raw[1] == {"duration_ms": 2500, "error": "step 'write' failed",
                      "fork": {"fork_at_step": "write", "parent_stream_id": "run-a"}, "pipeline": "research",
                      "prompt": "depth=3", "started_at": "2026-03-14T10:00:00+00:00", "status": "FAIL",
                      "stream_id": "run-b"}


def test_runs_that_show_nothing_say_why(project, tmp_path):
    empty = tmp_path / "empty"
    (empty / ".velk").mkdir(parents=True)
    import _velk_core
    _velk_core.EventStore(str(empty / ".velk" / "events.db"))
    cases = [
        (project, ["-p", "nosuch"], "No runs of pipeline 'nosuch' recorded.\n"),
        (project, ["-l", "0"], "Showing none of the 3 run(s): the limit is 0.\n"),
        (project, ["-p", "research", "-l", "0"], "Showing none of the 2 run(s) of pipeline 'research': the limit is 0.\n"),
        (empty, [], "No runs recorded yet.\n"),
        (project, ["-p", "nosuch", "--raw"], ""),
    ]
    for root, args, out in cases:
        r = velk("runs", "-d", str(root), *args)
        assert (r.returncode, r.stdout, r.stderr) == (0, out, ""), args


def test_missing_store_fails(tmp_path):
    for cmd in ("events", "verify", "runs"):
        r = velk(cmd, "-d", str(tmp_path))
        assert r.returncode == 1
        assert r.stderr == (f"error: no event store found at {tmp_path}/.velk/events.db. "
                            "Run a pipeline first or check --dir.\n")


def read_only(folder, argv):
    """`argv` as run with `folder` read-only: by its mode for a user; for root, whom modes do not
    stop, by a read-only mount of it in a namespace of the command's own. None where neither works."""
    if os.geteuid() != 0:
        folder.chmod(0o555)
        return argv
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        return None
    return ["unshare", "-rm", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', str(folder), *argv]


def initialised(root):
    """A fresh `velk init` project whose model is a closed local port (no command here reaches it)."""
    root.mkdir()
    assert subprocess.run([velk_command(), "init"], cwd=root, capture_output=True).returncode == 0
    with open(root / "project.yml", "a") as f:
        f.write("\nllm:\n  provider: openai\n  model: m\n  base_url: http://127.0.0.1:9/v1\n  api_key: k\n")
    return root


def test_a_store_that_cannot_be_used_is_named_with_its_path(tmp_path):
    root = initialised(tmp_path / "p")
    db = root / ".velk" / "events.db"
    run = [velk_command(), "run", "main", "-i", "task=t", "-d", str(root)]
    # A file that is no database, where the store should be.
    db.write_bytes(b"my notes, not a database\n" * 200)
    junk = f"{db} is not an event store: it is no SQLite database (file is not a database)"
    for argv in (run, [velk_command(), "events", "-d", str(root)], [velk_command(), "verify", "-d", str(root)]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stderr) == (1, f"error: failed to open event store: {junk}\n"), argv
    assert db.read_bytes() == b"my notes, not a database\n" * 200

    # A store folder that is read-only: with no store yet (run), and with one (events).
    db.unlink()
    said = re.compile(rf"error: failed to open event store: {re.escape(str(db))}: its folder "
                      rf"{re.escape(str(db.parent))} is read-only \((Read-only file system|Permission denied)\)\n")
    try:
        argv = read_only(db.parent, run)
        if argv is None:
            pytest.skip("no way to make a folder read-only for root here (unshare is refused)")
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        assert r.returncode == 1 and said.fullmatch(r.stderr), r.stderr
        assert not db.exists()
    finally:
        db.parent.chmod(0o755)
    import _velk_core
    _velk_core.EventStore(str(db)).append(
        _velk_core.Event("s", {"type": "PipelineRequested", "data": {"pipeline": "p", "inputs": {}}}, "t"))
    try:
        r = subprocess.run(read_only(db.parent, [velk_command(), "events", "-d", str(root)]),
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 1 and said.fullmatch(r.stderr), r.stderr
    finally:
        db.parent.chmod(0o755)
