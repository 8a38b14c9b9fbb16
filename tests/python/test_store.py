"""The EventStore class over a real SQLite file."""

import os
import pathlib
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import user_message, workflow_completed

import _velk_core
from _velk_core import Event, EventStore


def test_constructor_creates_the_file_but_no_directory(tmp_path):
    path = tmp_path / "new.db"
    store = EventStore(str(path))
    assert path.exists()
    assert repr(store) == "EventStore(sqlite)"
    with pytest.raises(OSError) as info:
        EventStore(str(tmp_path / "missing" / "e.db"))
    assert str(info.value) == f"{tmp_path}/missing/e.db: its folder {tmp_path}/missing does not exist"
    assert not (tmp_path / "missing").exists()
    with pytest.raises(TypeError) as info:
        EventStore(pathlib.Path(path))
    assert str(info.value) == "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"


def test_a_file_that_is_no_database_is_refused(tmp_path):
    path = tmp_path / "junk.db"
    path.write_bytes(b"this is not a database file" * 100)
    with pytest.raises(OSError) as info:
        EventStore(str(path))
    assert str(info.value) == f"{path} is not an event store: it is no SQLite database (file is not a database)"


def test_fresh_store_is_empty(store):
    assert (store.last_sequence("s"), store.count("s"), store.verify_chain("s")) == (0, 0, 0)
    assert store.read_stream("s", 0) == [] and store.read_all(0, 10) == []


def test_append_read_count_verify(store, db_path):
    events = [Event("s1", user_message("a"), "py"), Event("s1", workflow_completed(), "py"),
              Event("s1", user_message("c"), "py")]
    other = Event("s2", user_message("x"), "py")
    assert [store.append(e) for e in events[:2]] == [1, 2]
    assert store.append(event=other) == 1
    assert store.append(events[2]) == 3
    assert [e.sequence for e in events] == [1, 2, 3]

    tail = store.read_stream("s1", 2)
    assert [(e.id, e.sequence) for e in tail] == [(events[1].id, 2), (events[2].id, 3)]
    assert tail[1].kind == events[2].kind and tail[1].timestamp == events[2].timestamp
    assert store.last_sequence("s1") == 3
    assert store.count("s1") == 3
    assert store.count("s1", "user_message_received") == 2
    assert store.count("s1", kind_tag=None) == 3
    assert store.verify_chain("s1") == 3 and store.verify_chain(stream_id="s2") == 1
    assert [e.id for e in store.read_all(0, 2)] == [events[0].id, events[1].id]
    assert [e.id for e in store.read_all(from_global_seq=2, limit=10)] == [other.id, events[2].id]
    assert store.read_all(0, 0) == []

    # Another connection on the same file sees the same log.
    again = EventStore(db_path)
    assert [e.to_json() for e in again.read_stream("s1", 0)] == [e.to_json() for e in events]


def test_rows_are_the_event_json(store, db_path):
    e = Event("s1", user_message(), "py")
    e.with_correlation("67e55044-10b1-426f-9247-bb680e5fe0c8")
    store.append(e)
    with sqlite3.connect(db_path) as db:
        row = db.execute("SELECT event_id, stream_id, sequence, kind_tag, correlation_id, source FROM events").fetchone()
    assert row == (e.id, "s1", 1, "user_message_received", e.correlation_id, "py")


def test_a_broken_chain_is_reported(store, db_path):
    events = [Event("s", user_message(text), "py") for text in "abc"]
    for e in events:
        store.append(e)
    with sqlite3.connect(db_path) as db:
        db.execute("UPDATE events SET hash = 'beef' WHERE sequence = 2")
    with pytest.raises(RuntimeError) as info:
        store.verify_chain("s")
    assert str(info.value).startswith(f"Hash chain broken at event {events[1].id}: hash mismatch (computed '")
    assert str(info.value).endswith(f"', stored 'beef') in {db_path}")
    assert store.count("s") == 3  # still usable


@pytest.mark.parametrize("call,error,message", [
    (lambda s: s.read_stream("s", -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda s: s.read_all(0, 2**64), OverflowError, None),
    (lambda s: s.read_all(0, 1.5), TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
    (lambda s: s.read_stream(1, 0), TypeError, "argument 'stream_id': 'int' object cannot be converted to 'PyString'"),
    (lambda s: s.count("s", 3), TypeError, "argument 'kind_tag': 'int' object cannot be converted to 'PyString'"),
    (lambda s: s.append("e"), TypeError, "argument 'event': 'str' object cannot be converted to 'Event'"),
    (lambda s: s.read_all(0), TypeError, "EventStore.read_all() missing 1 required positional argument: 'limit'"),
    (lambda s: s.count(), TypeError, "EventStore.count() missing 1 required positional argument: 'stream_id'"),
    (lambda s: s.count("s", None, 1),
     TypeError, "EventStore.count() takes from 1 to 2 positional arguments but 3 were given"),
])
def test_argument_errors(store, call, error, message):
    with pytest.raises(error) as info:
        call(store)
    assert type(info.value) is error
    if message:
        assert str(info.value) == message


def test_integer_arguments_take_any_index():
    class Two:
        def __index__(self):
            return 2

    store = EventStore(":memory:")
    for text in "ab":
        store.append(Event("s", user_message(text), "py"))
    assert [e.sequence for e in store.read_stream("s", Two())] == [2]
    assert len(store.read_all(True, 10)) == 1


def test_second_append_of_one_event_fails_and_changes_nothing(store):
    e = Event("s", user_message(), "py")
    store.append(e)
    other = Event.from_json(e.to_json().replace('"sequence":1', '"sequence":7'))
    with pytest.raises(RuntimeError, match="^connection error: "):
        store.append(e)
    with pytest.raises(RuntimeError):
        store.append(other)
    assert other.sequence == 7
    assert store.count("s") == 1 and store.verify_chain("s") == 1


def _hold_write_lock(db_path):
    """A second connection that holds the database's write lock."""
    db = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    db.execute("BEGIN IMMEDIATE")
    return db


def _wait_until(cond, limit=10.0):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("condition not reached")
        time.sleep(0.005)


def test_append_holds_its_event_and_releases_the_gil_while_it_waits(store, db_path):
    store.append(Event("s", user_message("first"), "py"))
    event = Event("s", user_message("second"), "py")
    blocker = _hold_write_lock(db_path)
    result = {}
    appender = threading.Thread(target=lambda: result.setdefault("seq", store.append(event)))
    appender.start()

    def borrowed():
        try:
            event.to_json()
            return False
        except RuntimeError as exc:
            assert str(exc) == "Already mutably borrowed"
            return True

    _wait_until(borrowed)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        store.append(event)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        repr(event)

    # Other Python threads run while the appender waits in the store.
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(i) or time.sleep(0.001) for i in range(50)])
    ticker.start()
    ticker.join(5)
    assert len(ticks) == 50
    assert appender.is_alive()

    blocker.execute("COMMIT")
    blocker.close()
    appender.join(10)
    assert result == {"seq": 2}
    assert event.sequence == 2 and store.verify_chain("s") == 2


def test_store_calls_from_many_threads(store):
    def work(n):
        for i in range(20):
            store.append(Event(f"t{n}", user_message(str(i)), "py"))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert [store.verify_chain(f"t{n}") for n in range(4)] == [20] * 4
    assert len(store.read_all(0, 1000)) == 80


def append_watching_the_log(store, db_path, prefix):
    """3,000 appends on eight streams named `prefix` and a digit: the largest
    size the log's file reached, and the size of one page in the log."""
    db = sqlite3.connect(db_path)
    frame = 24 + db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    largest = 0
    for i in range(3000):
        store.append(Event(f"{prefix}{i % 8}", user_message(str(i)), "py"))
        largest = max(largest, os.path.getsize(db_path + "-wal"))
    return largest, frame


def test_the_write_ahead_log_stays_bounded_while_appends_go_on(store, db_path):
    # Each append commits about seven pages to the log; the log is copied into
    # the database file at 4,000 pages and then written from its start again,
    # so 3,000 appends (about 20,000 pages) never grow its file past that.
    largest, frame = append_watching_the_log(store, db_path, "w")
    assert 1000 * frame < largest <= 32 + (4000 + 64) * frame
    assert [store.verify_chain(f"w{n}") for n in range(8)] == [375] * 8


def test_the_write_ahead_log_stays_bounded_while_every_processor_is_busy(store, db_path):
    # The copy of the log into the database file must not depend on getting a
    # processor nobody else wants: with every processor kept busy by other
    # processes, appends still never grow the log's file past its bound.
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2 * (os.cpu_count() or 2))]
    try:
        largest, frame = append_watching_the_log(store, db_path, "b")
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    assert 1000 * frame < largest <= 32 + (4000 + 64) * frame
    assert [store.verify_chain(f"b{n}") for n in range(8)] == [375] * 8


@pytest.mark.parametrize("folder", ["plain", "a b%41?c#d \u00e9"])
def test_the_log_is_copied_into_the_database_file_before_it_reaches_its_bound(tmp_path, folder):
    # The checkpointer opens the file again by a URI: a folder name with the
    # URI's own characters must still lead it to the store's file.
    (tmp_path / folder).mkdir()
    db_path = str(tmp_path / folder / "events.db")
    store = EventStore(db_path)
    # 400 appends write about 2,700 pages to the log: short of where a commit
    # would copy it itself, so the copy, which shows as the database file
    # growing, is the store's checkpointer's.
    db = sqlite3.connect(db_path)
    frame = 24 + db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    before = os.path.getsize(db_path)
    for i in range(400):
        store.append(Event(f"c{i % 8}", user_message(str(i)), "py"))
    assert os.path.getsize(db_path + "-wal") < 4000 * frame
    deadline = time.monotonic() + 20
    while os.path.getsize(db_path) <= before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os.path.getsize(db_path) > before
    assert [store.verify_chain(f"c{n}") for n in range(8)] == [50] * 8


def test_no_thread_is_started_by_import_or_construction(tmp_path):
    code = textwrap.dedent(f"""
        import os
        def threads():
            return len(os.listdir("/proc/self/task"))
        base = threads()
        import _velk_core as m
        e = m.Event("s", {{"type": "WorkflowCompleted", "data": {{"success": True}}}}, "py")
        s = m.EventStore({str(tmp_path / "e.db")!r})
        b = m.EventBus(s)
        r = m.ToolRegistry()
        print(base, threads())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    before, after = out.stdout.split()
    assert before == after


def test_the_command_line_reads_what_python_appended(tmp_path):
    subprocess.run(["velk", "init"], cwd=tmp_path, check=True, capture_output=True, timeout=60)
    store = EventStore(str(tmp_path / ".velk" / "events.db"))
    events = [Event("run-1", user_message(str(i)), "py") for i in range(3)]
    for e in events:
        store.append(e)

    def velk(*args):
        out = subprocess.run(["velk", *args, "-d", str(tmp_path)], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return out.stdout

    assert velk("events", "-s", "run-1", "--raw").splitlines() == [e.to_json() for e in events]
    assert "3 event(s) verified, hash chain intact." in velk("verify", "-s", "run-1")
