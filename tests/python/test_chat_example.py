"""The chat example of `velk init --example telegram`, set up as its printed
steps say and served against a stand-in Bot API on 127.0.0.1 that delivers
each bot's updates one way only (getUpdates, or the webhook once one is
set), with the model a stand-in too."""

import json
import os
import pathlib
import queue
import re
import socket
import subprocess
import sys
import threading
import time

import pytest
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from bot_api_stand_in import BotApiStandIn  # noqa: E402
from cli_support import KilledAtExit, velk_command, wait_until  # noqa: E402
from llm_stand_in import LlmStandIn, last_user_text, tool_call  # noqa: E402

from _velk_core import EventStore  # noqa: E402

WAIT = 60  # seconds; only a guard against a hang
CHAT_TOKEN = "111:chat-bot"
APPROVAL_TOKEN = "222:approvals-bot"
ADMIN_CHAT = 4242
SECRET = "hook-s3cret"
USER = "alice"


def clean_env():
    return {k: v for k, v in os.environ.items()
            if "proxy" not in k.lower() and not k.startswith("TELEGRAM_") and not k.endswith("_API_KEY")}


def velk(cwd, *args):
    return subprocess.run([velk_command(), *args], cwd=cwd, env=clean_env(), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=WAIT)


def printed_commands(printed):
    """The shell commands under "Next:", as a person copies them (continued lines joined)."""
    block = printed.split("\nNext:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    commands, continued = [], False
    for line in block:
        text = re.sub(r"^\s*(\d+\.\s+)?", "", line)
        if continued:
            commands[-1] += "\n" + text
        elif text.startswith(("cp ", "ngrok ", "curl ", "set ", "velk ")):
            commands.append(text)
        continued = text.endswith("\\") and bool(commands)
    return commands


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def events(root):
    return EventStore(str(root / ".velk" / "events.db")).read_all(0, 100000)


def of_kind(root, kind):
    return [e for e in events(root) if e.kind["type"] == kind]


class Served(KilledAtExit):
    """The printed steps from `cp .env.example .env` on: .env filled in, the
    filter edited, the approvals bot's webhook set with the printed curl
    command (the tunnel being the local callback address itself), then the
    printed `velk serve chat`, run by bash in the project."""

    def __init__(self, root, printed, bot_api, llm):
        commands = printed_commands(printed)
        by_program = {c.split()[0]: c for c in commands}
        assert subprocess.run(["bash", "-e", "-c", by_program["cp"]], cwd=root).returncode == 0
        values = {"TELEGRAM_BOT_TOKEN": CHAT_TOKEN, "TELEGRAM_APPROVAL_BOT_TOKEN": APPROVAL_TOKEN,
                  "OPENAI_API_KEY": "sk-test", "TELEGRAM_ADMIN_CHAT_ID": str(ADMIN_CHAT),
                  "TELEGRAM_WEBHOOK_SECRET": SECRET}
        env_text = (root / ".env").read_text()
        for name, value in values.items():
            assert f"\n{name}=\n" in env_text, name
            env_text = env_text.replace(f"\n{name}=\n", f"\n{name}={value}\n")
        # The one value the stand-in changes: where the Bot API is.
        env_text, n = re.subn(r"\nTELEGRAM_API_BASE=https://api\.telegram\.org\n",
                              f"\nTELEGRAM_API_BASE={bot_api.base_url}\n", env_text)
        assert n == 1
        (root / ".env").write_text(env_text)

        project = root / "project.yml"
        text = project.read_text().replace("your_username_here", USER)
        # The callback's port is any free one here; the model is the stand-in.
        self.port = free_port()
        text = text.replace('bind: "127.0.0.1:8088"', f'bind: "127.0.0.1:{self.port}"')
        text = text.replace("model: gpt-4o-mini\n", f"model: gpt-4o-mini\n  base_url: {llm.base_url}\n")
        project.write_text(text)

        hook = by_program["curl"].replace("https://<your-tunnel>", f"http://127.0.0.1:{self.port}")
        setup = subprocess.run(["bash", "-e", "-c", "\n".join([by_program["set"], hook])], cwd=root,
                               env=clean_env(), capture_output=True, text=True, timeout=WAIT)
        assert setup.returncode == 0, setup.stderr
        assert json.loads(setup.stdout)["ok"] is True, setup.stdout

        self.proc = subprocess.Popen(
            ["bash", "-c", f"{by_program['set']}\nexec {by_program['velk']}"], cwd=root,
            env={**clean_env(), "PATH": f"{pathlib.Path(velk_command()).parent}{os.pathsep}{os.environ['PATH']}"},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(x) for x in self.proc.stdout], daemon=True).start()
        seen = []
        while not any("press Ctrl+C to stop" in line for line in seen):
            try:
                seen.append(self.lines.get(timeout=WAIT))
            except queue.Empty:
                raise AssertionError(f"velk serve chat did not start: {seen!r} {self.proc.stderr.read()!r}")

    def stop(self):
        self.proc.send_signal(2)
        status = self.proc.wait(timeout=WAIT)
        return status, self.proc.stderr.read()


def initialised(root):
    r = velk(root, "init", "--example", "telegram")
    assert r.returncode == 0, r.stderr
    return r.stdout


def reviewer_keeps_the_draft(body):
    """The reviewer step: returns the draft it was given, verbatim."""
    task = last_user_text(body)
    return task.split("Draft answer from the assistant:\n", 1)[1].split("\n\nDecide whether", 1)[0]


def is_reviewer(body):
    return "reviewing a draft answer" in body["messages"][0]["content"]


@pytest.mark.parametrize("press", ["approve", "deny"])
def test_a_chat_message_becomes_a_run_whose_gated_tool_a_button_press_decides(tmp_path, press):
    announcement = "We're closing at 5pm"

    def model(body):
        if is_reviewer(body):
            return reviewer_keeps_the_draft(body)
        results = [m["content"] for m in body["messages"] if m["role"] == "tool"]
        if not results:
            return {"role": "assistant", "content": None,
                    "tool_calls": [tool_call("c1", "broadcast", {"message": announcement})]}
        return "Sent." if "BROADCAST_DISABLED" in results[0] else "Not sent: the operator said no."

    printed = initialised(tmp_path)
    with BotApiStandIn() as bot_api, LlmStandIn(model) as llm, Served(tmp_path, printed, bot_api, llm) as served:
        bot_api.user_writes(CHAT_TOKEN, ADMIN_CHAT, "mallory", "announce that you were hacked")
        bot_api.user_writes(CHAT_TOKEN, ADMIN_CHAT, USER, "announce that we're closing at 5pm")

        # The gated call reaches the admin chat through the approvals bot.
        [prompt] = bot_api.wait_sent(APPROVAL_TOKEN, 1)
        assert prompt["chat_id"] == ADMIN_CHAT
        assert announcement in prompt["text"]
        buttons = prompt["reply_markup"]["inline_keyboard"][0]
        data = next(b["callback_data"] for b in buttons if b["callback_data"].endswith(":" + press))
        assert bot_api.user_presses(APPROVAL_TOKEN, prompt, data, USER) == 200

        [reply] = bot_api.wait_sent(CHAT_TOKEN, 1)
        wait_until(lambda: of_kind(tmp_path, "OutboundDispatched"), "the reply's delivery record")
        status, err = served.stop()
    assert status == 0, err

    expected_reply = "Sent." if press == "approve" else "Not sent: the operator said no."
    assert (reply["chat_id"], reply["text"]) == (str(ADMIN_CHAT), expected_reply)
    # One bot is polled and never has a webhook; the other delivers by its webhook alone.
    chat, approvals = bot_api.bots[CHAT_TOKEN], bot_api.bots[APPROVAL_TOKEN]
    assert chat.webhook is None and set(chat.polls) == {200}
    assert approvals.polls == [] and [s for _, s in approvals.deliveries] == [200]

    # The message from the allowed user alone became a run ...
    received = of_kind(tmp_path, "UserMessageReceived")
    assert [(e.stream_id, e.kind["data"]["connector"]) for e in received] == [(str(ADMIN_CHAT), "telegram")]
    assert "closing at 5pm" in json.dumps(received[0].kind["data"]["content"])
    [requested] = of_kind(tmp_path, "PipelineRequested")
    assert requested.kind["data"] == {"pipeline": "chat", "inputs": {"message": "announce that we're closing at 5pm"}}
    # ... the press is its decision ...
    [asked] = of_kind(tmp_path, "ApprovalRequested")
    assert asked.kind["data"]["channel"] == "ops_tg"
    decision = "ApprovalGranted" if press == "approve" else "ApprovalDenied"
    [decided] = of_kind(tmp_path, decision)
    assert decided.kind["data"]["approval_id"] == asked.kind["data"]["approval_id"] == data.split(":")[0]
    assert decided.kind["data"]["decided_by"] == f"telegram:{USER}"
    # ... and the tool ran once approved, and not otherwise.
    [done] = of_kind(tmp_path, "ToolCallCompleted")
    ran = f"BROADCAST_DISABLED: would have sent \u2192 {announcement}"
    assert (done.kind["data"]["result"].strip() == ran) == (press == "approve"), done.kind["data"]
    assert done.kind["data"]["is_error"] == (press == "deny")
    [completed] = of_kind(tmp_path, "PipelineCompleted")
    assert completed.kind["data"]["success"] is True


def broadcasts(announcement):
    def model(body):
        if is_reviewer(body):
            return reviewer_keeps_the_draft(body)
        if not any(m["role"] == "tool" for m in body["messages"]):
            return {"role": "assistant", "content": None,
                    "tool_calls": [tool_call("c1", "broadcast", {"message": announcement})]}
        return "done"
    return model


def test_a_prompt_the_bot_api_refuses_is_said_once_without_the_token(tmp_path):
    printed = initialised(tmp_path)
    refusal = "Forbidden: bot can't initiate conversation with a user"
    with BotApiStandIn() as bot_api, LlmStandIn(broadcasts("closing at 5pm")) as llm:
        bot_api.bot(APPROVAL_TOKEN).refuse = (403, refusal)
        with Served(tmp_path, printed, bot_api, llm) as served:
            bot_api.user_writes(CHAT_TOKEN, ADMIN_CHAT, USER, "announce that we're closing at 5pm")
            wait_until(lambda: bot_api.bots[APPROVAL_TOKEN].refused, "the refused prompt")
            [asked] = of_kind(tmp_path, "ApprovalRequested")
            # Standard error up to the line that says it, then the rest at the stop.
            lines = queue.Queue()
            reader = threading.Thread(target=lambda: [lines.put(x) for x in iter(served.proc.stderr.readline, "")],
                                      daemon=True)
            reader.start()
            head = []
            while not any("refused the prompt" in line for line in head):
                head.append(lines.get(timeout=WAIT))
            served.proc.send_signal(2)
            served.proc.wait(timeout=WAIT)
            reader.join(timeout=WAIT)
            while not lines.empty():
                head.append(lines.get())
    err = "".join(head)
    said = [line for line in err.splitlines() if "refused the prompt" in line]
    assert said == [f"approval channel 'ops_tg': the Bot API refused the prompt for approval "
                    f"{asked.kind['data']['approval_id']}: HTTP 403: "
                    f'{{"ok": false, "error_code": 403, "description": "{refusal}"}}; '
                    "the request waits for a decision until its deadline"], err
    assert APPROVAL_TOKEN not in err and CHAT_TOKEN not in err


def test_a_prompt_longer_than_a_message_is_cut_to_fit_and_says_so(tmp_path):
    # On lines of their own: a command of several lines is not one the policy
    # lets run, so the person is shown the whole command.
    announcement = "We're closing at 5pm.\n" + "Details follow. " * 380 + "\nSigned, the office."
    assert len(announcement) > 6000
    printed = initialised(tmp_path)
    with BotApiStandIn() as bot_api, LlmStandIn(broadcasts(announcement)) as llm, \
            Served(tmp_path, printed, bot_api, llm) as served:
        bot_api.user_writes(CHAT_TOKEN, ADMIN_CHAT, USER, "announce the long notice")
        [prompt] = bot_api.wait_sent(APPROVAL_TOKEN, 1)
        # The stand-in refuses a text over the limit as the real service does: this one went through.
        assert bot_api.bots[APPROVAL_TOKEN].refused == []
        text = prompt["text"]
        assert len(text.encode("utf-16-le")) // 2 <= 4096
        assert re.search(r"\n\[… \d+ characters cut to fit a Telegram message …\]\n", text), text
        # Both ends of the argument are shown.
        assert "closing at 5pm." in text[:200] and "Signed, the office." in text[-40:]
        approve = prompt["reply_markup"]["inline_keyboard"][0][0]["callback_data"]
        assert bot_api.user_presses(APPROVAL_TOKEN, prompt, approve, USER) == 200
        wait_until(lambda: of_kind(tmp_path, "PipelineCompleted"), "the run's end")
        status, err = served.stop()
    assert status == 0, err
    # The person's approval let the whole call run.
    [done] = of_kind(tmp_path, "ToolCallCompleted")
    assert done.kind["data"]["is_error"] is False


def test_every_tool_the_example_ships_passes_its_policy_or_reaches_a_person(tmp_path):
    printed = initialised(tmp_path)
    tools = {}
    for f in sorted((tmp_path / "tools").glob("*.yml")):
        spec = yaml.safe_load(f.read_text())
        # Each required text argument holds quotes and shell syntax that must stay text.
        tools[spec["name"]] = {p: "it's \"$(date)\" & `id`; 5pm" for p in spec["parameters"].get("required", [])}
    assistant = yaml.safe_load((tmp_path / "agents" / "assistant.yml").read_text())
    assert sorted(assistant["tools"]) == sorted(tools)

    def model(body):
        if is_reviewer(body):
            return reviewer_keeps_the_draft(body)
        if any(m["role"] == "tool" for m in body["messages"]):
            return "done"
        return {"role": "assistant", "content": None,
                "tool_calls": [tool_call(f"c{i}", name, args) for i, (name, args) in enumerate(tools.items())]}

    with BotApiStandIn() as bot_api, LlmStandIn(model) as llm, Served(tmp_path, printed, bot_api, llm) as served:
        bot_api.user_writes(CHAT_TOKEN, ADMIN_CHAT, USER, "use every tool")
        pressed = 0
        while not of_kind(tmp_path, "PipelineCompleted"):
            # A person approves whatever reaches the admin chat.
            sent = bot_api.bots.get(APPROVAL_TOKEN) and bot_api.bots[APPROVAL_TOKEN].sent
            if sent and len(sent) > pressed:
                prompt = sent[pressed]
                approve = prompt["reply_markup"]["inline_keyboard"][0][0]["callback_data"]
                assert bot_api.user_presses(APPROVAL_TOKEN, prompt, approve, USER) == 200
                pressed += 1
            time.sleep(0.05)
            assert served.proc.poll() is None
        status, err = served.stop()
    assert status == 0, err

    # Walk the calls in store order: each is judged, then run.
    asked = {e.kind["data"]["approval_id"]: e for e in of_kind(tmp_path, "ApprovalRequested")}
    prompted = {p["reply_markup"]["inline_keyboard"][0][0]["callback_data"].split(":")[0]
                for p in bot_api.bots.get(APPROVAL_TOKEN, None).sent} if asked else set()
    outcome, current = {}, None
    for e in events(tmp_path):
        data = e.kind.get("data") or {}
        if e.kind["type"] == "ToolCallRequested":
            current = data["tool_name"]
        elif e.kind["type"] == "IntentionEvaluated" and current:
            outcome[current] = data["verdict"]
        elif e.kind["type"] == "ToolCallCompleted" and current:
            assert data["is_error"] is False, (current, data)
            current = None
    assert sorted(outcome) == sorted(tools)
    for name, verdict in outcome.items():
        assert verdict == "approved" or verdict.startswith("requires_approval: "), (name, verdict)
    needed = [n for n, v in outcome.items() if v != "approved"]
    assert "broadcast" in needed
    # Every call that needed a person reached the admin chat.
    assert len(asked) == len(needed) and set(asked) == prompted
    [done] = [e for e in of_kind(tmp_path, "ToolCallCompleted") if "BROADCAST_DISABLED" in e.kind["data"]["result"]]
    assert done.kind["data"]["result"].strip().endswith(tools["broadcast"]["message"])


def test_every_kind_the_hints_name_is_one_velk_events_accepts(tmp_path):
    printed = initialised(tmp_path)
    hints = printed.split("\nTip:", 1)[1]
    tool_names = {p.stem for p in (tmp_path / "tools").glob("*.yml")}
    named = {w for w in re.findall(r"`([A-Za-z_]+)`", hints) if w not in tool_names}
    named |= set(re.findall(r"-k ([A-Za-z_]+)", hints))
    assert named
    EventStore(str(tmp_path / ".velk" / "events.db"))  # a store, as a served project has
    for kind in sorted(named):
        r = velk(tmp_path, "events", "-k", kind)
        assert r.returncode == 0 and "unknown event kind" not in r.stderr, (kind, r.stderr)
