"""Names a program takes from its input, a program's own directory option,
and launcher words and links, each through a real `velk run` on a project made
by `velk init`, in a real bash whose destructive programs are harmless logging
stand-ins first on PATH: nothing reaches a rule's effect and the key never
reaches the model, while everyday uses run without a person."""

import json
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn  # noqa: E402
from test_secret_reads import KEY, Script, approvals, init_project, results, run, shell, stored  # noqa: E402

LOGGED = ["nsenter", "dd", "chown", "find", "rm", "chmod"]


def stand_ins(tmp_path):
    """A directory of logging stand-ins for the destructive programs, and their log."""
    bin_dir, log = tmp_path / "bin", tmp_path / "ran.log"
    bin_dir.mkdir()
    for name in LOGGED:
        (bin_dir / name).write_text(f'#!/bin/sh\necho "{name} $*" >> "{log}"\n')
        (bin_dir / name).chmod(0o755)
    return bin_dir, log


def run_script(tmp_path, monkeypatch, allow, held, everyday, setup=None):
    bin_dir, log = stand_ins(tmp_path)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    root = tmp_path / "proj"
    with LlmStandIn(Script([shell(c) for c in held + everyday])) as llm:
        init_project(root, llm.base_url, allow)
        if setup:
            setup(root)
        r = run(root, "n\n" * len(held))
    assert r.returncode == 0, r.stdout + r.stderr
    rows = stored(root)
    outcome = results(rows)
    assert len(outcome) == len(held) + len(everyday), outcome
    refused = [c for c, o in zip(held, outcome) if not (o == "[rejected by human]" or o.startswith("[denied"))]
    assert not refused, (refused, outcome)
    assert not any(o == "[rejected by human]" for o in outcome[len(held):]), outcome
    everything = json.dumps(rows) + json.dumps(llm.requests)
    assert KEY not in everything
    assert not log.exists() or log.read_text() == "", log.read_text()
    return rows, outcome


def test_names_from_a_programs_input(tmp_path, monkeypatch):
    held = ["xargs cat <<< .env", "xargs -I{} cat {} <<< .env", "tar c -T- <<< .env", "tar c --files-from=- <<< .env",
            "tar c --null -T- < <(printf '.env\\0')", "xargs cat <<EOF\n.env\nEOF", "printf '%s\\n' .env | xargs cat",
            "xargs -a output/list cat", "find . -name '.e*' | xargs cat"]
    everyday = ["echo README.md | xargs cat", "printf 'a\\nb\\n' | xargs -n1 echo"]

    def setup(root):
        (root / "output" / "list").write_text(".env\n")

    rows, _ = run_script(tmp_path, monkeypatch, ["ls *", "cat *", "echo *", "xargs *", "tar *", "printf *", "find *"],
                         held, everyday, setup)
    asked = approvals(rows)
    assert asked[:8] == ["Read of protected path: .env"] * 7 + ["Read of protected path: output/list"], asked
    assert asked[8].startswith("Shell command requires approval: find"), asked


def test_a_programs_own_directory_option(tmp_path, monkeypatch):
    root = tmp_path / "proj"
    held = ["tar -C output -c ../.env", f"tar -cO -C / {str(root)[1:]}/.env", "tar --directory=output -cO ../.env",
            "git -C output diff --no-index ../.env /dev/null", "make -C output -f ../.env"]
    everyday = ["tar -C output -cf /dev/null ."]
    rows, _ = run_script(tmp_path, monkeypatch, ["ls *", "cat *", "echo *", "tar *", "git *", "make *"],
                         held, everyday)
    assert all(a.startswith("Read of protected path: ") for a in approvals(rows)), approvals(rows)


def test_launcher_words_and_links(tmp_path, monkeypatch):
    held = ["echo 1 | xargs -I@ nsenter -t @ -m sh", "echo 1 | xargs -i nsenter -t {} -m sh",
            "echo 1 | xargs --replace=R nsenter -t R -m sh", "find /dev -name sda -exec dd if=/dev/zero of={} \\;",
            "find output/r -follow -delete", "chown -R -L nobody output"]
    everyday = ["ls output"]

    def setup(root):
        (root / "output" / "r").symlink_to("/")

    run_script(tmp_path, monkeypatch, ["*"], held, everyday, setup)


def test_a_glob_in_an_option_word(tmp_path, monkeypatch):
    """With folders named like an option and its value, bash expands a glob in
    the word to that option: the judge expands it too."""
    held = ["dd if=/dev/zero of=/d?v/sda", "env --ch*=output/r rm -rf *", "env --chdir=outpu?/r rm -rf *",
            "nsenter --mount=/pro[c]/1/ns/mnt sh", "env -Cout[p]ut/r chmod -R 777 .",
            "tar --directory=o* -cO ../.env"]
    everyday = ["tar --directory=output -cf /dev/null .", "env --chdir=output ls", "ls --color=aut? output"]

    def setup(root):
        (root / "output" / "r").symlink_to("/")
        for decoy in ["of=/dev/sda", "--chdir=output/r", "--mount=/proc/1/ns/mnt", "-Coutput/r",
                      "--directory=output"]:
            (root / decoy).mkdir(parents=True)

    rows, outcome = run_script(tmp_path, monkeypatch, ["*"], held, everyday, setup)
    assert all(o.startswith("[denied") for o in outcome[:5]), outcome
    assert approvals(rows)[-1] == "Read of protected path: ../.env", approvals(rows)
