"""Approval requests of several `velk run` processes on one project: a
request is offered only by the process whose run waits for it, or, once that
run's process is gone, by a later start; each request gets one decision; an
approval channel that did not start refuses its calls at once; and the chat
prompts a killed run left open are closed by the next start, not sent again."""

import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from bot_api_stand_in import BotApiStandIn  # noqa: E402
from cli_support import read_until_prompt, start_velk_run, velk_command, wait_until  # noqa: E402
from llm_stand_in import LlmStandIn, write_project  # noqa: E402

from _velk_core import EventStore  # noqa: E402

POLICY = "policy:\n  enabled: true\n  allow: ['echo hi']\n"
# Writes into the project: needs a person (no allowed_dirs), and leaves a line per call carried out.
RISKY = "name: risky\nsteps:\n  - id: mark\n    tool: execute_shell_command\n    args: {command: 'echo ran >> ran.log'}\n"
CALM = "name: calm\nsteps:\n  - id: hello\n    tool: execute_shell_command\n    args: {command: 'echo hi'}\n"
PIPELINES = {"risky": RISKY, "calm": CALM}


def clean_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def velk_run(root, pipeline, answer=None, timeout=200):
    """`velk run PIPELINE` to its end; standard input holds `answer` (None: at its end at once)."""
    return subprocess.run([velk_command(), "run", pipeline, "-d", str(root)], capture_output=True,
                          env=clean_env(), input=answer, stdin=None if answer is not None else subprocess.DEVNULL,
                          timeout=timeout)


def stored(root):
    return EventStore(str(root / ".velk" / "events.db")).read_all(0, 1000000)


def decisions_by_request(root):
    """approval id -> [(kind, decided_by, reason)] of every decision, and the ids asked."""
    asked, decided = [], {}
    for e in stored(root):
        kind, data = e.kind["type"], e.kind["data"]
        if kind == "ApprovalRequested":
            asked.append(data["approval_id"])
        elif kind in ("ApprovalGranted", "ApprovalDenied"):
            decided.setdefault(data["approval_id"], []).append((kind, data["decided_by"], data.get("reason")))
    return asked, decided


def ran_lines(root):
    path = root / "ran.log"
    return path.read_text().splitlines() if path.exists() else []


def results(root):
    return [e.kind["data"]["result"] for e in stored(root) if e.kind["type"] == "ToolCallCompleted"]


def test_a_live_runs_request_is_not_offered_by_another_process_and_is_carried_out_once(tmp_path):
    with LlmStandIn(lambda body: "unused") as stand_in:
        write_project(tmp_path, stand_in.base_url, PIPELINES, extra=POLICY)
        first = start_velk_run(tmp_path, "risky")
        try:
            assert b"ran.log" in read_until_prompt(first)
            # A second run on the same project, its terminal answering yes to whatever it asks.
            later = velk_run(tmp_path, "calm", answer=b"y\ny\n")
            assert later.returncode == 0, later.stderr
            assert b"ran.log" not in later.stdout and b"earlier run" not in later.stdout, later.stdout
            asked, decided = decisions_by_request(tmp_path)
            assert len(asked) == 1 and decided == {}
            assert ran_lines(tmp_path) == []
            # The run that asked takes its own answer and carries it out.
            first.stdin.write(b"y\n")
            first.stdin.flush()
            assert first.wait(timeout=60) == 0, first.stderr.read()
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
            for f in (first.stdin, first.stdout, first.stderr):
                f.close()
    asked, decided = decisions_by_request(tmp_path)
    assert decided == {asked[0]: [("ApprovalGranted", "terminal:terminal", None)]}
    assert ran_lines(tmp_path) == ["ran"]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_runs_of_many_processes_at_once_each_ask_their_own_and_decide_each_request_once(tmp_path, seed):
    rng = random.Random(seed)
    workers, runs_each = 8, 3
    # What each run's terminal answers: yes, no, or nothing (input at its end).
    answers = [[rng.choice([b"y\n", b"n\n", None]) for _ in range(runs_each)] for _ in range(workers)]
    with LlmStandIn(lambda body: "unused") as stand_in:
        write_project(tmp_path, stand_in.base_url, PIPELINES, extra=POLICY)
        velk_run(tmp_path, "calm")  # the store exists before the crowd starts
        outcomes = [[None] * runs_each for _ in range(workers)]

        def worker(w):
            for r in range(runs_each):
                outcomes[w][r] = velk_run(tmp_path, "risky", answer=answers[w][r])

        threads = [threading.Thread(target=worker, args=(w,)) for w in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for w in range(workers):
        for r in range(runs_each):
            done = outcomes[w][r]
            # A refused call fails its step.
            assert done.returncode == (0 if answers[w][r] == b"y\n" else 1), (seed, w, r, done.stderr)
            # Each asked its own request once, and nothing of another run.
            assert done.stdout.count(b"approval required") == 1, (seed, w, r, done.stdout)
            assert b"earlier run" not in done.stdout, (seed, w, r, done.stdout)
    asked, decided = decisions_by_request(tmp_path)
    assert len(asked) == workers * runs_each
    # One decision per request, the person's (no deadline ran out) ...
    assert sorted(decided) == sorted(asked)
    for approval_id, made in decided.items():
        assert len(made) == 1 and made[0][1] == "terminal:terminal", (approval_id, made)
    granted = sum(1 for made in decided.values() if made[0][0] == "ApprovalGranted")
    assert granted == sum(1 for row in answers for a in row if a == b"y\n")
    # ... and each granted call ran once.
    assert len(ran_lines(tmp_path)) == granted


def telegram_project(root, llm, bot_api, port, token="approval-token"):
    secret = "s" * 40
    approvals = ("default_approval_channel: tg\napprovals:\n"
                 f"  - {{type: telegram, name: tg, bot_token: {token}, chat_id: 42, bind: '127.0.0.1:{port}',"
                 f" secret_token: {secret}, api_base: '{bot_api}'}}\n")
    write_project(root, llm, PIPELINES, extra=POLICY + approvals)
    return token, secret


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_call_whose_channel_did_not_start_is_refused_at_once_naming_it(tmp_path):
    with LlmStandIn(lambda body: "unused") as stand_in, BotApiStandIn() as bot_api, socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        telegram_project(tmp_path, stand_in.base_url, bot_api.base_url, port)
        # Well inside the request's 300 s deadline: a guard against waiting it out.
        done = velk_run(tmp_path, "risky", timeout=120)
    err = done.stderr.decode()
    # The step's call was refused: the step fails, and the run's end says why.
    assert done.returncode == 1, err
    assert f"approval channel 'tg' failed to start: failed to bind 127.0.0.1:{port}: " in err
    assert err.endswith("approvals could not be asked: 1 call(s) needing a person were refused because approval "
                        "channel 'tg' did not start\nerror: pipeline had failing steps\n"), err
    [result] = results(tmp_path)
    assert result.startswith("[requires approval but nobody could be asked: approval channel 'tg' did not start: "
                             f"failed to bind 127.0.0.1:{port}: "), result
    asked, decided = decisions_by_request(tmp_path)
    [(kind, data)] = [(e.kind["type"], e.kind["data"]) for e in stored(tmp_path) if e.kind["type"] == "ApprovalRequested"]
    assert data["channel"] == "tg"
    assert decided == {asked[0]: [("ApprovalDenied", "orchestrator", "channel_not_started")]}
    assert ran_lines(tmp_path) == [] and bot_api.bot("approval-token").sent == []


def test_a_prompt_left_open_by_a_killed_run_is_closed_at_the_next_start_not_sent_again(tmp_path):
    port = free_port()
    with LlmStandIn(lambda body: "unused") as stand_in, BotApiStandIn() as bot_api:
        token, secret = telegram_project(tmp_path, stand_in.base_url, bot_api.base_url, port)
        bot = bot_api.bot(token)
        killed = subprocess.Popen([velk_command(), "run", "risky", "-d", str(tmp_path)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=clean_env())
        try:
            [prompt] = bot_api.wait_sent(token, 1)
            # Kept open: it is on the list of prompts to close.
            wait_until(lambda: any(p.name.endswith(".prompts") and p.read_text()
                                   for p in (tmp_path / ".velk").iterdir()), "the open prompt recorded")
        finally:
            killed.send_signal(signal.SIGKILL)
            killed.wait()
            killed.stderr.close()
        [message_id] = [m for m, msg in bot.messages.items() if msg["text"] == prompt["text"]]

        # The next start: the prompt is closed, saying its run ended, and not sent again.
        later = velk_run(tmp_path, "calm")
        assert later.returncode == 0, later.stderr
        assert len(bot.sent) == 1
        assert bot.edits == [{"chat_id": 42, "message_id": message_id,
                              "text": prompt["text"] + "\n\n\u2192 Closed: the run that asked ended before a "
                                                       "decision; nothing was carried out"}]
        assert "reply_markup" not in bot.messages[message_id]
        # Its request stays without a decision; nothing ran.
        asked, decided = decisions_by_request(tmp_path)
        assert len(asked) == 1 and decided == {} and ran_lines(tmp_path) == []

        # A prompt answered in the chat is closed with the answer.
        bot_api.call(token, "setWebhook", {"url": f"http://127.0.0.1:{port}/telegram/callback",
                                           "secret_token": secret})
        asking = subprocess.Popen([velk_command(), "run", "risky", "-d", str(tmp_path)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
        try:
            second = bot_api.wait_sent(token, 2)[1]
            approve = second["reply_markup"]["inline_keyboard"][0][0]["callback_data"]
            assert bot_api.user_presses(token, second, approve, "ops") == 200
            out, err = asking.communicate(timeout=60)
            assert asking.returncode == 0, err
        finally:
            if asking.poll() is None:
                asking.kill()
                asking.communicate()
        # Closed at once, or, when the run's end cut the closing short, by the next start.
        assert velk_run(tmp_path, "calm").returncode == 0
        [second_id] = [m for m, msg in bot.messages.items() if m != message_id]
        assert bot.edits[1:] == [{"chat_id": 42, "message_id": second_id,
                                  "text": second["text"] + "\n\n\u2192 Approved by telegram:ops"}]
        assert "reply_markup" not in bot.messages[second_id] and len(bot.sent) == 2
    assert ran_lines(tmp_path) == ["ran"]
    left = [p for p in (tmp_path / ".velk").iterdir() if p.name.endswith(".prompts")]
    assert all(p.read_text() == "" for p in left)
