"""How a process that uses the module ends while threads are still inside it:
a Python program leaving with daemon threads in each blocking call, `velk run`
and `velk serve` leaving with an output delivery given up on at the stop, and a
forked child given objects its parent was using.

Each ending must be the program's own exit status, never a signal."""

import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from cli_support import OutputReceiver, velk_command  # noqa: E402
from test_cli_serve import Serve, append_request  # noqa: E402

ROUNDS = 3
WAIT = 120  # seconds; only a guard against a hang

# A tool that never returns; it leaves a file once it runs.
ENDLESS_TOOL = '''
import os, sys, time
def endless(marker: str):
    """Runs until the process ends."""
    open(marker, "a").close()
    while True:
        time.sleep(0.01)
endless._velk_tool = True
'''

# Starts daemon threads inside one blocking call of the module, waits until
# they are in it, then leaves with status 7.
EXIT_WITH_THREADS_INSIDE = textwrap.dedent("""
    import os, sys, threading, time
    import _velk_core as v

    call, root = sys.argv[1], sys.argv[2]
    store = v.EventStore(os.path.join(root, "events.db"))
    bus = v.EventBus(store)
    for _ in range(50):
        store.append(v.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "py"))
    entered = threading.Semaphore(0)

    def recv_with_limit():
        sub = bus.subscribe()
        entered.release()
        while True:
            sub.recv(0.05)

    def recv_without_limit():
        sub = bus.subscribe()
        entered.release()
        sub.recv()

    def iterate():
        sub = bus.subscribe()
        entered.release()
        for _ in sub:
            pass

    def read_store():
        entered.release()
        while True:
            store.read_all(0, 1000)

    def run_with_running_tool():
        rt = v.Runtime.for_project(root, approval="none")
        marker = os.path.join(root, f"started-{threading.get_ident()}")
        threading.Thread(target=lambda: rt.run_pipeline("endless", {"marker": marker}), daemon=True).start()
        while not os.path.exists(marker):
            time.sleep(0.01)
        entered.release()

    body = {"recv(timeout_secs)": recv_with_limit, "recv()": recv_without_limit, "for ev in sub": iterate,
            "store read": read_store, "run with a running tool": run_with_running_tool}[call]
    for _ in range(3):
        threading.Thread(target=body, daemon=True).start()
    for _ in range(3):
        entered.acquire()
    time.sleep(0.2)  # let the threads settle into their waits
    sys.exit(7)
""")


def endless_project(root):
    write_project(root, "http://127.0.0.1:9/v1", {
        "endless": "name: endless\ninputs:\n  - name: marker\nsteps:\n  - id: only\n    tool: endless\n"
                   "    args: {marker: \"${inputs.marker}\"}\n"})
    (root / "tools" / "endless.py").write_text(ENDLESS_TOOL)
    return root


@pytest.mark.parametrize("call", ["run with a running tool", "recv(timeout_secs)", "recv()", "for ev in sub",
                                  "store read"])
def test_python_exits_with_its_own_status_while_threads_wait_inside(tmp_path, call):
    script = tmp_path / "main.py"
    script.write_text(EXIT_WITH_THREADS_INSIDE)
    for n in range(ROUNDS):
        root = endless_project(tmp_path / f"round{n}")
        r = subprocess.run([sys.executable, str(script), call, str(root)], capture_output=True, text=True,
                           timeout=WAIT, stdin=subprocess.DEVNULL)
        assert r.returncode == 7, (n, r.returncode, r.stderr[-2000:])


def clean_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def hanging_output(receiver):
    return f"outputs:\n  - {{type: http_post, name: hook, url: '{receiver.url}', on: [PipelineCompleted]}}\n"


@pytest.mark.parametrize("pipeline,status", [
    ("name: one\nsteps:\n  - id: s\n    agent: assistant\n    task: t\n", 0),
    ("name: one\nsteps:\n  - id: s\n    tool: read_file\n    args: {path: missing/none.txt}\n", 1),
], ids=["run succeeds", "run fails"])
def test_velk_run_exits_with_its_status_with_an_output_given_up_on(tmp_path, pipeline, status):
    never = threading.Event()
    receiver = OutputReceiver("hanging", never, guard=WAIT)
    try:
        with LlmStandIn(lambda body: "fine") as llm:
            for n in range(2):
                root = tmp_path / f"round{n}"
                write_project(root, llm.base_url, {"one": pipeline}, extra=hanging_output(receiver))
                r = subprocess.run([velk_command(), "run", "one", "-d", str(root)], capture_output=True, text=True,
                                   env=clean_env(), stdin=subprocess.DEVNULL, timeout=WAIT)
                assert r.returncode == status, (n, r.returncode, r.stderr)
        assert receiver.count == 2
    finally:
        never.set()
        receiver.close()


def test_velk_serve_exits_with_its_status_with_an_output_given_up_on(tmp_path):
    never = threading.Event()
    receiver = OutputReceiver("hanging", never, guard=WAIT)
    try:
        with LlmStandIn(lambda body: "the answer") as llm:
            for n in range(2):
                root = tmp_path / f"round{n}"
                write_project(root, llm.base_url, {"main": "name: main\nsteps:\n  - id: only\n    agent: assistant\n"
                                                           "    task: go\n"}, extra=hanging_output(receiver))
                receiver.arrived.clear()
                with Serve(root) as serve:
                    serve.ready()
                    append_request(root, "ops-1")
                    assert receiver.arrived.wait(WAIT)
                    serve.interrupt()
                    status, out, err = serve.finish()
                assert status == 0, (n, status, err)
    finally:
        never.set()
        receiver.close()


# The parent keeps a thread busy in the store while it forks; the child tries
# each inherited object, opens a store of its own (the database library's locks
# were free at the fork), and leaves normally, dropping what it inherited.
FORK_WITH_STORE_IN_USE = textwrap.dedent("""
    import os, sys, threading, time
    import _velk_core as v

    root = sys.argv[1]
    db = os.path.join(root, "events.db")
    store = v.EventStore(db)
    bus = v.EventBus(store)
    sub = bus.subscribe()
    rt = v.Runtime.for_project(root, approval="none")
    event = v.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "py")
    busy = threading.Event()

    def use_the_store():
        while True:
            store.append(v.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "py"))
            store.read_all(0, 100)
            busy.set()

    threading.Thread(target=use_the_store, daemon=True).start()
    busy.wait()
    for n in range(10):
        pid = os.fork()
        if pid == 0:
            for call in (lambda: store.count("s"), lambda: bus.publish(event), lambda: sub.try_recv(),
                         lambda: next(sub), lambda: v.EventBus(store), lambda: rt.store()):
                try:
                    call()
                    print("worked")
                except RuntimeError as e:
                    print(e)
            fresh = v.EventStore(os.path.join(root, f"child{n}.db"))
            print("fresh store:", fresh.append(event), v.EventBus(fresh).subscribe().recv(0) is None)
            sys.stdout.flush()
            sys.exit(5)
        _, status = os.waitpid(pid, 0)
        print("child status", os.waitstatus_to_exitcode(status), flush=True)
""")


def refused(name):
    return f"this {name} was made in the parent of a fork() and can't be used in the child: make a new {name} " \
           f"in this process"


def test_a_forked_child_is_refused_what_its_parent_was_using(tmp_path):
    endless_project(tmp_path)
    script = tmp_path / "main.py"
    script.write_text(FORK_WITH_STORE_IN_USE)
    r = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=WAIT,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == 10 * [
        refused("EventStore"), refused("EventBus"), refused("Subscription"), refused("Subscription"),
        refused("EventStore"), refused("Runtime"), "fresh store: 1 True", "child status 5"]
