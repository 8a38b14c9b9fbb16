"""`velk init` run as a command in a subprocess."""

import os
import pathlib
import re
import resource
import shlex
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import velk_command  # noqa: E402
from llm_stand_in import LlmStandIn, last_user_text, tool_call  # noqa: E402

FS_SERVER = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "sdk_fs_server.py"

SCAFFOLDS = [
    (None, "Initialized velk project '{}'", ["main"]),
    ("mcp", "Initialized velk project '{}' with MCP example", ["main"]),
    ("research", "Initialized velk project '{}' with research example", ["research"]),
    ("telegram", "Initialized velk project '{}' with telegram example", ["chat"]),
]

ALREADY = "error: project.yml already exists \u2014 this directory is already a velk project\n"


def velk(cwd, *args, env=None):
    code = "import sys, _velk_core; _velk_core.cli_main(['velk', *sys.argv[1:]])"
    run_env = {k: v for k, v in os.environ.items() if not k.endswith("_PROXY") and not k.endswith("_proxy")}
    run_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, env=run_env,
                          capture_output=True, text=True, timeout=60)


def snapshot(root: pathlib.Path):
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


@pytest.mark.parametrize("example,headline,pipelines", SCAFFOLDS)
def test_scaffold_lists_its_pipelines_and_refuses_a_second_init(tmp_path, example, headline, pipelines):
    root = tmp_path / "demo"
    root.mkdir()
    args = ["init"] + (["--example", example] if example else [])
    first = velk(root, *args)
    assert first.returncode == 0, first.stderr
    assert first.stdout.startswith(headline.format("demo") + "\n\n")
    assert (root / "project.yml").read_text().startswith("name: demo\nversion: \"0.1\"\n")
    for d in ["agents", "pipelines", "tools", ".velk"]:
        assert (root / d).is_dir()

    before = snapshot(root)
    second = velk(root, "init", "-n", "other")
    assert second.returncode == 1
    assert second.stderr == ALREADY
    assert second.stdout == ""
    assert snapshot(root) == before

    listing = velk(root, "pipelines")
    assert listing.returncode == 0, listing.stderr
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in listing.stdout.splitlines()]
    assert lines[0].startswith(f"Pipelines: {len(pipelines)} found in ")
    for name in pipelines:
        assert name in lines


def test_name_option_is_written_unquoted(tmp_path):
    result = velk(tmp_path, "init", "-n", "my demo")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "project.yml").read_text().startswith("name: my demo\n")
    assert 'description: "Default agent for my demo"' in (tmp_path / "agents/default.yml").read_text()
    assert result.stdout.startswith("Initialized velk project 'my demo'\n")


@pytest.mark.parametrize("name,line", [
    ("a: b", 'name: "a: b"\n'),
    ("#x", 'name: "#x"\n'),
    ("[x", 'name: "[x"\n'),
])
def test_names_that_would_break_the_file_are_quoted(tmp_path, name, line):
    result = velk(tmp_path, "init", "-n", name)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "project.yml").read_text().startswith(line)


def test_unknown_example_creates_nothing(tmp_path):
    result = velk(tmp_path, "init", "--example", "Research")
    assert result.returncode == 1
    assert result.stderr == "error: unknown example 'Research'. Available: research, mcp, telegram\n"
    assert list(tmp_path.iterdir()) == []


def test_telegram_updates_gitignore(tmp_path):
    (tmp_path / ".gitignore").write_text("node_modules")
    result = velk(tmp_path, "init", "--example", "telegram")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / ".gitignore").read_text() == "node_modules\n.env\n.velk/\n"


def test_a_fresh_project_asks_for_its_task_before_any_model_call(tmp_path):
    assert velk(tmp_path, "init").returncode == 0
    with LlmStandIn(lambda body: "red, green, blue") as llm:
        with open(tmp_path / "project.yml", "a") as f:
            f.write(f"llm:\n  provider: openai\n  model: m\n  base_url: {llm.base_url}\n  api_key: k\n")
        r = velk(tmp_path, "run", "main")
        assert (r.returncode, r.stderr) == (1, "error: missing required input 'task' for pipeline 'main'\n")
        assert llm.requests == []
        assert not (tmp_path / ".velk" / "events.db").exists()
        r = velk(tmp_path, "run", "main", "-i", "task=name three colours")
        assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Final output:\nred, green, blue\n")
    assert last_user_text(llm.requests[0]) == "name three colours"


TELEGRAM_VARIABLES = ["TELEGRAM_BOT_TOKEN", "TELEGRAM_APPROVAL_BOT_TOKEN", "TELEGRAM_API_BASE",
                      "TELEGRAM_ADMIN_CHAT_ID", "TELEGRAM_WEBHOOK_SECRET", "OPENAI_API_KEY"]
# Nothing reaches the network: the Bot API address is a closed local port.
CLOSED_BASE = "http://127.0.0.1:9"


@pytest.mark.parametrize("given, said", [
    ({}, "environment variable TELEGRAM_APPROVAL_BOT_TOKEN is not set (approvals[0].bot_token); "
         "environment variable TELEGRAM_API_BASE is not set (approvals[0].api_base); "
         "environment variable TELEGRAM_ADMIN_CHAT_ID is not set (approvals[0].chat_id); "
         "environment variable TELEGRAM_WEBHOOK_SECRET is not set (approvals[0].secret_token)"),
    # The chat id is set: only the token is said, though the id was read as written too.
    ({"TELEGRAM_ADMIN_CHAT_ID": "42", "TELEGRAM_WEBHOOK_SECRET": "s", "OPENAI_API_KEY": "k",
      "TELEGRAM_BOT_TOKEN": "c", "TELEGRAM_API_BASE": CLOSED_BASE},
     "environment variable TELEGRAM_APPROVAL_BOT_TOKEN is not set (approvals[0].bot_token)"),
    ({"TELEGRAM_APPROVAL_BOT_TOKEN": "t", "TELEGRAM_WEBHOOK_SECRET": "s", "TELEGRAM_API_BASE": CLOSED_BASE},
     "environment variable TELEGRAM_ADMIN_CHAT_ID is not set (approvals[0].chat_id)"),
    # Every variable of the channel is set: the one that is not is elsewhere.
    ({"TELEGRAM_BOT_TOKEN": "c", "TELEGRAM_APPROVAL_BOT_TOKEN": "t", "TELEGRAM_ADMIN_CHAT_ID": "42",
      "TELEGRAM_WEBHOOK_SECRET": "s", "TELEGRAM_API_BASE": CLOSED_BASE},
     "environment variable OPENAI_API_KEY is not set (llm.api_key); "
     "project.yml keeps every placeholder as written when one of them does not resolve"),
], ids=["none", "token", "chat-id", "llm-key"])
def test_the_telegram_example_names_its_unset_variables(tmp_path, given, said):
    assert velk(tmp_path, "init", "--example", "telegram").returncode == 0
    env = {k: v for k, v in os.environ.items() if k not in TELEGRAM_VARIABLES and "proxy" not in k.lower()}
    r = subprocess.run([sys.executable, "-c", "import sys, _velk_core; _velk_core.cli_main(['velk', *sys.argv[1:]])",
                        "serve", "chat"], cwd=tmp_path, env={**env, **given}, capture_output=True, text=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr == f"error: approvals: invalid config for 'ops_tg' (type 'telegram'): {said}\n"


def next_commands(printed):
    """The shell commands init printed under "Next:", as a person would copy them."""
    block = printed.split("\nNext:", 1)[1].split("\n\n", 1)[0]
    commands = [re.sub(r"^\s*(\d+\.\s+)?(Run:\s+)?", "", line) for line in block.splitlines()]
    return [c for c in commands if c.startswith(("velk ", "export "))]


def fs_calls(body):
    """The model of the mcp example: lists the sandbox, writes notes.md, then answers."""
    done = sum(1 for m in body["messages"] if m["role"] == "tool")
    if done == 0:
        return {"role": "assistant", "content": None,
                "tool_calls": [tool_call("c0", "mcp__fs__list_directory", {"path": "."})]}
    if done == 1:
        listing = [m["content"] for m in body["messages"] if m["role"] == "tool"][0]
        return {"role": "assistant", "content": None,
                "tool_calls": [tool_call("c1", "mcp__fs__write_file", {"path": "notes.md", "content": listing})]}
    return "notes.md written"


@pytest.mark.parametrize("example, commands, written", [
    (None, ['velk run main -i task="Name three uses of an event store"'], None),
    ("research", ['velk run research -i topic="event sourcing"'], None),
    ("mcp", ["export OPENAI_API_KEY=sk-...",
             'velk run main -i task="List everything in the sandbox, then write notes.md summarising it."'],
     "sandbox/notes.md"),
], ids=["default", "research", "mcp"])
def test_the_printed_next_steps_run_as_printed(tmp_path, example, commands, written):
    r = velk(tmp_path, "init", *(["--example", example] if example else []))
    assert r.returncode == 0, r.stderr
    assert next_commands(r.stdout) == commands
    project = tmp_path / "project.yml"
    with LlmStandIn(fs_calls if example == "mcp" else (lambda body: "an answer")) as llm:
        if example == "mcp":
            # The filesystem server is a local one, and the model the stand-in.
            text = project.read_text().replace("model: gpt-4o-mini\n", f"model: gpt-4o-mini\n  base_url: {llm.base_url}\n")
            text = re.sub(r"    command:\n(      - .*\n)+",
                          f"    command: [{sys.executable}, {FS_SERVER}, ./sandbox]\n", text)
            project.write_text(text)
        else:
            with open(project, "a") as f:
                f.write(f"\nllm:\n  provider: openai\n  model: m\n  base_url: {llm.base_url}\n  api_key: k\n")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.endswith("_API_KEY")}
        env["PATH"] = f"{pathlib.Path(velk_command()).parent}{os.pathsep}{env['PATH']}"
        run = subprocess.run(["bash", "-e", "-c", "\n".join(commands)], cwd=tmp_path, env=env, capture_output=True,
                             text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Pipeline completed successfully." in run.stdout
    # Every step got its task with the input filled in.
    tasks = [last_user_text(body) for body in llm.requests]
    assert not any("${inputs." in t for t in tasks), tasks
    assert shlex.split(commands[-1])[-1].split("=", 1)[1] in tasks[0]
    if written:
        assert "README.md" in (tmp_path / written).read_text()


@pytest.mark.parametrize("filled, said", [
    # .env as copied from .env.example: each empty variable of the channel is said.
    ({}, ["TELEGRAM_APPROVAL_BOT_TOKEN is empty (approvals[0].bot_token)",
          "TELEGRAM_ADMIN_CHAT_ID is empty (approvals[0].chat_id)",
          "TELEGRAM_WEBHOOK_SECRET is empty (approvals[0].secret_token)"]),
    ({"TELEGRAM_BOT_TOKEN": "c", "TELEGRAM_APPROVAL_BOT_TOKEN": "t", "OPENAI_API_KEY": "k"},
     ["TELEGRAM_ADMIN_CHAT_ID is empty (approvals[0].chat_id)",
      "TELEGRAM_WEBHOOK_SECRET is empty (approvals[0].secret_token)"]),
    ({"TELEGRAM_BOT_TOKEN": "c", "TELEGRAM_APPROVAL_BOT_TOKEN": "t", "OPENAI_API_KEY": "k",
      "TELEGRAM_WEBHOOK_SECRET": "s"},
     ["TELEGRAM_ADMIN_CHAT_ID is empty (approvals[0].chat_id)"]),
    # A readable but empty secret is refused as well, and named.
    ({"TELEGRAM_BOT_TOKEN": "c", "TELEGRAM_APPROVAL_BOT_TOKEN": "t", "OPENAI_API_KEY": "k",
      "TELEGRAM_ADMIN_CHAT_ID": "42"},
     ["TELEGRAM_WEBHOOK_SECRET is empty (approvals[0].secret_token)"]),
], ids=["all-empty", "two-empty", "one-empty", "secret-empty"])
def test_the_telegram_example_names_its_empty_variables(tmp_path, filled, said):
    assert velk(tmp_path, "init", "--example", "telegram").returncode == 0
    # The example's own step 2, with some of the values filled in.
    env_text = (tmp_path / ".env.example").read_text()
    assert "\nTELEGRAM_API_BASE=https://api.telegram.org\n" in env_text
    env_text = env_text.replace("\nTELEGRAM_API_BASE=https://api.telegram.org\n", f"\nTELEGRAM_API_BASE={CLOSED_BASE}\n")
    for name, value in filled.items():
        env_text = env_text.replace(f"\n{name}=\n", f"\n{name}={value}\n")
    (tmp_path / ".env").write_text(env_text)
    env = {k: v for k, v in os.environ.items() if k not in TELEGRAM_VARIABLES and "proxy" not in k.lower()}
    r = subprocess.run([sys.executable, "-c", "import sys, _velk_core; _velk_core.cli_main(['velk', *sys.argv[1:]])",
                        "serve", "chat"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    reasons = "; ".join(f"environment variable {s}" for s in said)
    assert r.stderr == f"error: approvals: invalid config for 'ops_tg' (type 'telegram'): {reasons}\n"


def test_the_telegram_next_steps_are_shell_commands_as_printed(tmp_path):
    r = velk(tmp_path, "init", "--example", "telegram")
    assert r.returncode == 0, r.stderr
    block = r.stdout.split("\nNext:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    commands, continued = [], False
    for line in block:
        text = re.sub(r"^\s*(\d+\.\s+)?", "", line)
        if continued or text.startswith(("cp ", "ngrok ", "curl ", "set ", "velk ")):
            commands.append(text)
            continued = text.endswith("\\")
    assert [c.split()[0] for c in commands] == ["cp", "set", "ngrok", "curl", "-d", "-d", "-d", "velk"]
    # Each parses as the shell reads it (what follows a command is a comment) ...
    check = subprocess.run(["bash", "-n", "-c", "\n".join(commands)], capture_output=True, text=True)
    assert (check.returncode, check.stderr) == (0, "")
    # ... and those that need no network run as printed.
    local = [c for c in commands if c.startswith(("cp ", "set "))]
    done = subprocess.run(["bash", "-e", "-c", "\n".join(local)], cwd=tmp_path, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / ".env").read_text() == (tmp_path / ".env.example").read_text()



# The files each scaffold writes (project.yml aside, which has a refusal of its own).
SCAFFOLD_FILES = {
    None: ["agents/default.yml", "pipelines/main.yml", "tools/web_search.yml", "tools/web_scrape.yml"],
    "mcp": ["agents/default.yml", "pipelines/main.yml", "sandbox/README.md"],
    "research": ["agents/researcher.yml", "agents/writer.yml", "pipelines/research.yml", "tools/web_search.yml",
                 "tools/web_scrape.yml"],
    "telegram": ["agents/assistant.yml", "agents/reviewer.yml", "pipelines/chat.yml", "tools/web_search.yml",
                 "tools/web_scrape.yml", "tools/broadcast.yml", ".env.example"],
}


def in_the_way(*names):
    return ("error: nothing was written: velk init replaces no file, and these are in the way: "
            f"{', '.join(names)}; move them aside and run `velk init` again\n")


def place_file(root, name):
    (root / name).parent.mkdir(parents=True, exist_ok=True)
    (root / name).write_bytes(b"# the user's own work\n")


def place_link(root, name):
    (root / name).parent.mkdir(parents=True, exist_ok=True)
    (root / name).symlink_to(root.parent / "elsewhere")


def place_folder_link(root, name):
    (root.parent / "elsewhere").mkdir(exist_ok=True)
    (root / name).symlink_to(root.parent / "elsewhere", target_is_directory=True)


# (example, what is put in the way, how, the names the refusal gives). Every
# file of every scaffold on its own, then a file, a link and several at once.
IN_THE_WAY = [(example, [name], place_file, [name]) for example, names in SCAFFOLD_FILES.items() for name in names] + [
    (None, ["pipelines"], place_file, ["pipelines/ (a file, not a folder)"]),
    ("research", ["output"], place_file, ["output/ (a file, not a folder)"]),
    (None, [".velk"], place_file, [".velk/ (a file, not a folder)"]),
    (None, ["agents"], place_folder_link, ["agents/ (a symbolic link, not a folder)"]),
    ("mcp", ["sandbox"], place_folder_link, ["sandbox/ (a symbolic link, not a folder)"]),
    (None, ["tools/web_search.yml"], place_link, ["tools/web_search.yml"]),  # a link to nothing
    ("telegram", ["tools/broadcast.yml", "agents/assistant.yml", "pipelines"], place_file,
     ["pipelines/ (a file, not a folder)", "agents/assistant.yml", "tools/broadcast.yml"]),
]


@pytest.mark.parametrize("example, placed, place, named", IN_THE_WAY,
                         ids=[f"{e or 'default'}:{'+'.join(p)}" for e, p, _, _ in IN_THE_WAY])
def test_init_writes_no_file_that_exists(tmp_path, example, placed, place, named):
    root = tmp_path / "demo"
    root.mkdir()
    (root / "notes.txt").write_text("mine\n")
    (root / ".gitignore").write_text("build/")
    for name in placed:
        place(root, name)
    before = snapshot(root)
    args = ["init"] + (["--example", example] if example else [])
    refused = velk(root, *args)
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", in_the_way(*named))
    assert snapshot(root) == before
    # Once the cause is moved aside, init runs, and what else was there stays.
    for name in placed:
        (root / name).unlink()
    again = velk(root, *args)
    assert again.returncode == 0, again.stderr
    assert (root / "notes.txt").read_text() == "mine\n"
    assert (root / ".gitignore").read_text() == ("build/\n.env\n.velk/\n" if example == "telegram" else "build/")
    assert (root / "project.yml").is_file() and not (root / "project.yml").is_symlink()


def test_an_init_that_fails_while_writing_leaves_nothing_behind(tmp_path):
    """A file that cannot be written whole (a file-size limit) fails the init after it began: what it made is
    taken back, so the next init meets nothing of it."""
    (tmp_path / "notes.txt").write_text("mine\n")
    (tmp_path / ".gitignore").write_text("build/\n")
    before = snapshot(tmp_path)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    code = "import sys, _velk_core; _velk_core.cli_main(['velk', *sys.argv[1:]])"
    for example in [None, "mcp", "research", "telegram"]:
        args = ["init"] + (["--example", example] if example else [])
        failed = subprocess.run([sys.executable, "-c", code, *args], cwd=tmp_path, capture_output=True, text=True,
                                timeout=60, preexec_fn=limited)
        assert failed.returncode == 1, (example, failed.stdout, failed.stderr)
        assert re.fullmatch(rf"error: cannot write {re.escape(str(tmp_path))}/\S+: File too large\n", failed.stderr), \
            failed.stderr
        assert failed.stdout == ""
        assert snapshot(tmp_path) == before, example
    assert velk(tmp_path, "init", "--example", "telegram").returncode == 0


def test_a_command_in_a_folder_of_a_project_names_the_project(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    assert velk(root, "init").returncode == 0
    sub = root / "output" / "drafts"
    sub.mkdir(parents=True)
    said = (f"error: {sub} holds no project.yml; it is inside the project at {root}: "
            f"run velk from {root}, or with -d {root}\n")
    for args in (["run", "main", "-i", "task=t"], ["serve", "main"], ["pipelines"], ["events"], ["verify"],
                 ["runs"], ["observe"], ["resume", "run-1", "--from-step", "process"]):
        r = velk(sub, *args)
        assert (r.returncode, r.stderr) == (1, said), args
        assert "velk init" not in r.stderr
    assert sorted(p.name for p in sub.parent.rglob("*")) == ["drafts"]
    # -d reaches the project from there; with no project above, init is still suggested.
    assert velk(sub, "pipelines", "-d", str(root)).returncode == 0
    alone = tmp_path / "alone"
    alone.mkdir()
    r = velk(alone, "run", "main")
    assert (r.returncode, r.stderr) == (1, f"error: no project.yml found in {alone}. Run `velk init` first.\n")
