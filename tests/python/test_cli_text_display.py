"""Bidirectional controls in what a person is shown: the terminal approval
prompt and `velk events` show commands as they are stored, while model text
keeps the direction marks that right-to-left writing needs."""

import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, calls_then, events_of, write_project  # noqa: E402

ONE_STEP = "name: go\nsteps:\n  - id: only\n    agent: assistant\n    task: go\n"

# Embeddings, overrides and isolates: escaped wherever controls are.
REORDERING = ["\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"]
# Direction marks: escaped in commands, kept in model text.
MARKS = ["\u200e", "\u200f", "\u061c"]


def escaped(c):
    return "\\u{%x}" % ord(c)


def velk(*args, **kw):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run([velk_command(), *args], capture_output=True, text=True, env=env, timeout=120, **kw)


def test_commands_show_every_control_escaped_and_answers_keep_their_marks(tmp_path):
    chars = REORDERING + MARKS
    # Arguments written as a model writes them, the characters themselves.
    calls = [{"id": f"c{i}", "type": "function", "function": {
        "name": "execute_shell_command",
        "arguments": json.dumps({"command": f"echo {i}{c}txt.exe"}, ensure_ascii=False)}}
        for i, c in enumerate(chars)]
    answer = "שלום" + "\u200f" + " (done)" + "\u200e" + " مرحبا" + "\u061c" + "!"
    with LlmStandIn(calls_then(calls, final=answer)) as llm:
        write_project(tmp_path, llm.base_url, {"go": ONE_STEP},
                      agents={"assistant": "name: assistant\ntools: [execute_shell_command]\n"})
        run = velk("run", "go", "-d", str(tmp_path), input="n\n" * len(chars))
    assert run.returncode == 0, run.stderr
    prompts, final = run.stdout.split("Final output:\n")
    assert prompts.count("approve? [y/N]: ") == len(chars)
    for i, c in enumerate(chars):
        assert f"  Shell command requires approval: echo {i}{escaped(c)}txt.exe\n" in prompts, (c, prompts)
        assert c not in prompts, escaped(c)
    assert final == answer + "\n"
    assert len(events_of(tmp_path, "ApprovalDenied")) == len(chars)

    text = ""
    for stream in sorted({s for s, _ in events_of(tmp_path)}):
        shown = velk("events", "-d", str(tmp_path), "-s", stream, "-v", "-l", "1000")
        assert shown.returncode == 0, shown.stderr
        text += shown.stdout
    lines = text.splitlines()
    for i, c in enumerate(chars):
        # The call's arguments, the intention judged and the approval asked for show the escape.
        assert any(line.endswith(f'args: {{"command": "echo {i}{escaped(c)}txt.exe"}}\x1b[0m') for line in lines)
        assert any(f'"command":"echo {i}{escaped(c)}txt.exe"' in line for line in lines), escaped(c)
        assert any(line.endswith(f"Shell command requires approval: echo {i}{escaped(c)}txt.exe\x1b[0m")
                   for line in lines), escaped(c)
    for c in REORDERING:
        assert c not in text, escaped(c)
    # Model text, in the answer and in the call's response, reads as written.
    conversation = [line for line in lines if answer in line]
    assert len(conversation) >= 2, lines
    for c in MARKS:
        assert all(escaped(c) not in line for line in conversation)
        assert all(c not in line for line in lines if "echo" in line), escaped(c)
