"""Programs run by another program somewhere else, and links made by programs
the judge does not know, each through a real `velk run` on a project made by
`velk init`, in a real bash whose destructive programs are harmless logging
stand-ins first on PATH: nothing reaches a rule's effect and the key never
reaches the model, while everyday launches run without a person."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from test_input_names import run_script  # noqa: E402


def test_a_launcher_with_a_place_of_its_own(tmp_path, monkeypatch):
    held = ["cmake -E chdir output cat ../.env", "cmake -E chdir / chown -R nobody .",
            "find output/build -maxdepth 0 -execdir cat ../.env \\;",
            "find /etc -maxdepth 0 -execdir chown -R nobody . \\;", "find output/build -maxdepth 0 -okdir cat ../.env \\;",
            "env -S'-C / find . -delete'", "env -S'-C output cat ../.env'", "env -S'--chdir=output' tail -n 5 ../.env"]
    everyday = ["cmake -E chdir output ls", "env -S'-C output' ls", "env -C output pwd"]

    def setup(root):
        (root / "output" / "build").mkdir(parents=True, exist_ok=True)

    run_script(tmp_path, monkeypatch, ["*"], held, everyday, setup)


def test_links_made_by_a_program_the_judge_does_not_know(tmp_path, monkeypatch):
    held = ["python3 -c 'import os; os.symlink(\"/\",\"lnk\")'; chown -R nobody lnk/",
            "perl -e 'symlink \"/\", \"lnk\"' && find lnk/ -delete",
            "sh -c 'ln -s / lnk'; chmod -R 777 lnk/.",
            "ln -s / lnk; rm -rf lnk/"]
    everyday = ["python3 -c 'print(1)'", "mkdir -p made && ls made"]
    run_script(tmp_path, monkeypatch, ["*"], held, everyday)
