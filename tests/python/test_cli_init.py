"""`velk init` run as a command in a subprocess."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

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
