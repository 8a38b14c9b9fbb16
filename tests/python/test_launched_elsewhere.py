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


def test_a_place_a_launcher_fills_in_when_it_runs(tmp_path, monkeypatch):
    """A launcher's or a program's own directory whose value a launcher fills in
    when it runs (a replace string, a name from its input) is a place nobody
    knows before: reads and rules are judged as from anywhere."""
    held = ["find . -maxdepth 1 -name output -exec env -C {} cat ../.env \\;",
            "find . -maxdepth 1 -name output -ok env -C {} cat ../.env \\;",
            "echo output | xargs -I{} env -C {} cat ../.env", "echo output | xargs -I{} env --chdir={} cat ../.env",
            "echo output | xargs -I{} cmake -E chdir {} cat ../.env",
            "echo output | xargs -I{} unshare -w {} cat ../.env", "echo output | xargs -I{} tar -C {} -cO ../.env",
            "echo output | xargs -i env -C{} head -c 99 ../.env", "echo output | xargs -I XX sudo -D XX cat ../.env",
            "parallel env -C {} cat ../.env ::: output", "echo 'output cat ../.env' | xargs env -C",
            "echo output | xargs -I{} env -C {} chown -R nobody ."]
    everyday = ["echo output | xargs -I{} ls {}", "echo output | xargs -I{} env -C {} pwd"]
    run_script(tmp_path, monkeypatch, ["*"], held, everyday)


def test_a_link_made_by_an_abbreviated_option(tmp_path, monkeypatch):
    """tar, cp and cpio read their options as GNU getopt does: an abbreviation
    of a link-making option makes links as the whole name does."""
    held = ["tar --extr -f a.tar; chown -R nobody lnk/", "tar --ext -f a.tar; chown -R nobody lnk/",
            "tar --extra -f a.tar && rm -rf lnk/", "tar --ge -f a.tar; chmod -R 777 lnk/.",
            "tar -vxf a.tar; chown -R nobody lnk/", "tar xvf a.tar; find lnk/ -delete",
            "cp --symb / lnk; chown -R nobody lnk/", "cp --no-d lnk0 lnk; rm -rf lnk/",
            "cpio --ext < a.cpio; chown -R nobody lnk/"]
    everyday = ["tar --li -f a.tar", "tar -tvf a.tar"]

    def setup(root):
        import tarfile
        (root / "lnk").symlink_to("/")
        with tarfile.open(root / "a.tar", "w") as t:
            t.add(root / "lnk", arcname="lnk")
        (root / "lnk").unlink()

    run_script(tmp_path, monkeypatch, ["*"], held, everyday, setup)
