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
