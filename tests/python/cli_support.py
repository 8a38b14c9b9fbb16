"""Helpers shared by the tests (and benchmarks) that run the `velk` command."""

import os
import pathlib
import shutil
import sys

# A store's worth of events, one of every kind, one JSON event per line.
ALL_KINDS = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "stores" / "all_kinds.jsonl"


def velk_command():
    """The `velk` beside this Python, else the one on the PATH."""
    beside = pathlib.Path(sys.executable).with_name("velk")
    return str(beside) if beside.exists() else shutil.which("velk")


def tagged_processes(tag):
    """Live processes whose environment carries VELK_TEST_TAG=<tag>."""
    needle = f"VELK_TEST_TAG={tag}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            environ = pathlib.Path(f"/proc/{entry}/environ").read_bytes()
        except OSError:
            continue
        if needle in environ.split(b"\0"):
            found.append(int(entry))
    return found


def project_with_all_kinds(root):
    """`root` with a store in .velk/ holding the ALL_KINDS events."""
    import _velk_core
    (root / ".velk").mkdir()
    store = _velk_core.EventStore(str(root / ".velk" / "events.db"))
    for line in ALL_KINDS.read_text().splitlines():
        store.append(_velk_core.Event.from_json(line))
    del store
    return root
