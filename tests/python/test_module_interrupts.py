"""Ctrl-C while a program waits in a blocking call of the module raises
KeyboardInterrupt in the waiting thread, before anything arrives: the event
that would end the wait is published only once the interrupt was seen (or
after a generous bound, which then shows as a failure)."""

import subprocess
import sys
import textwrap

import pytest

WAIT_IN_CALL = textwrap.dedent("""
    import os, signal, sys, threading, time
    import _velk_core as v

    call, db = sys.argv[1], sys.argv[2]
    bus = v.EventBus(v.EventStore(db))
    sub = bus.subscribe()
    seen = threading.Event()

    def press_ctrl_c_then_publish():
        time.sleep(0.3)  # let the main thread settle into its wait
        os.kill(os.getpid(), signal.SIGINT)
        seen.wait(60)
        bus.publish(v.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "py"))

    if call == "try_recv() behind a waiting recv()":
        # Another thread holds the subscription's lock while it waits.
        threading.Thread(target=sub.recv, daemon=True).start()
        time.sleep(0.2)
    threading.Thread(target=press_ctrl_c_then_publish, daemon=True).start()
    try:
        if call == "for ev in sub":
            for got in sub:
                break
        elif call == "recv()":
            got = sub.recv()
        elif call == "recv(timeout_secs=60)":
            got = sub.recv(timeout_secs=60)
        else:
            got = sub.try_recv()
        print("returned", got)
    except KeyboardInterrupt:
        seen.set()
        print("interrupted")
    # The subscription stays usable: the event published after the interrupt arrives.
    print("then", sub.recv(timeout_secs=60).kind["type"] if call != "try_recv() behind a waiting recv()" else "-")
""")


@pytest.mark.parametrize("call", ["for ev in sub", "recv()", "recv(timeout_secs=60)",
                                  "try_recv() behind a waiting recv()"])
def test_ctrl_c_interrupts_a_waiting_call(tmp_path, call):
    script = tmp_path / "main.py"
    script.write_text(WAIT_IN_CALL)
    r = subprocess.run([sys.executable, str(script), call, str(tmp_path / "events.db")], capture_output=True,
                       text=True, timeout=180, stdin=subprocess.DEVNULL)
    then = "-" if call.startswith("try_recv") else "WorkflowCompleted"
    assert (r.returncode, r.stdout) == (0, f"interrupted\nthen {then}\n"), r.stderr


WAIT_ON_LOCKED_STORE = textwrap.dedent("""
    import os, signal, sys, threading, time
    import _velk_core as v

    call, db = sys.argv[1], sys.argv[2]
    store = v.EventStore(db)
    bus = v.EventBus(store)
    event = v.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "py")
    calls = {
        "EventStore.append": lambda: store.append(event),
        "EventBus.publish": lambda: bus.publish(event),
    }
    if call.endswith("a Ctrl-C handler reading the store"):
        call = call.split(",")[0]

        def handler(signum, frame):
            # Runs once the waiting call let the store go: a read on the same store answers.
            print("handler sees", store.count("s"), flush=True)
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    assert sys.stdin.readline() == "locked\\n"
    entered = threading.Event()

    def press_ctrl_c():
        entered.wait()
        time.sleep(0.5)  # let the main thread settle into the store's wait
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=press_ctrl_c, daemon=True).start()
    try:
        entered.set()
        print("returned", calls[call](), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except RuntimeError as e:
        print("failed", e, flush=True)
    assert sys.stdin.readline() == "released\\n"
    # Nothing was written, and the store goes on: the next append is the stream's first.
    print("rows", len(store.read_all(0, 10)), "then", store.append(event), flush=True)
""")


@pytest.mark.parametrize("call", ["EventStore.append", "EventBus.publish",
                                  "EventStore.append, a Ctrl-C handler reading the store"])
def test_ctrl_c_interrupts_a_call_waiting_on_a_locked_store(tmp_path, call):
    """Another connection holds the store's write lock past the append's bounded waits; Ctrl-C
    ends the call waiting for it with KeyboardInterrupt before the lock is let go, and nothing
    was written. (Reads never wait on a write lock: the store's file is in WAL mode.)"""
    import sqlite3

    script, db = tmp_path / "main.py", str(tmp_path / "events.db")
    script.write_text(WAIT_ON_LOCKED_STORE)
    child = subprocess.Popen([sys.executable, str(script), call, db], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        child.stdin.write("locked\n")
        child.stdin.flush()
        # Held until the call ended: a call that ignored Ctrl-C fails with the busy error at the
        # end of its waits.
        ended = child.stdout.readline()
        holder.rollback()
        holder.close()
        try:
            child.stdin.write("released\n")
            child.stdin.close()
        except BrokenPipeError:
            pass  # the child is gone: its output says why
        out = child.stdout.read()  # (not communicate: the line read above may have buffered more)
        err = child.stderr.read()
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    handled = "handler sees 0\n" if "handler" in call else ""
    assert (child.returncode, ended + out) == (0, handled + "interrupted\nrows 0 then 1\n"), err
