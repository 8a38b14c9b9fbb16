"""A command nested far deeper than the judge follows (substitutions, groups,
arithmetic, quotes, process substitutions, expansions) never crashes a real
`velk run`: each goes to a person, and nothing of it runs."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from test_input_names import run_script  # noqa: E402


def nest(before, opening, middle, closing, depth=60000):
    return before + opening * depth + middle + closing * depth


def test_deep_nests_go_to_a_person(tmp_path, monkeypatch):
    held = [nest("echo ", "$(", "x", ")"), nest("", "(", "true", ")"), nest("echo ", "$((", "1", "))"),
            nest("echo ", '"$(echo ', "x", ')"'), nest("cat ", "<(cat ", "README.md", ")"),
            nest("echo ", "${x:-", "y", "}"), nest("echo ", "$(", "rm -rf /", ")")]
    run_script(tmp_path, monkeypatch, ["*"], held, ["echo still here"])
