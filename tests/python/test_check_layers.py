"""scripts/check-layers: passes on this tree, fails naming file and line on a
copy with an include against the area order, a cycle between areas or a
circle of includes among one area's files."""

import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check-layers"


def check(root=None):
    args = [sys.executable, str(SCRIPT)] + ([str(root)] if root else [])
    return subprocess.run(args, capture_output=True, text=True)


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(REPO / "src", tmp_path / "src")
    return tmp_path


def plant(tree, rel, include):
    """Puts `#include "<include>"` on line 1 of src/<rel>."""
    path = tree / "src" / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    old = path.read_text() if path.exists() else ""
    path.write_text(f'#include "{include}"\n{old}')


def test_this_tree_follows_the_order():
    result = check()
    assert result.returncode == 0, result.stdout + result.stderr
    assert "follow the order" in result.stdout


def test_the_source_map_states_the_order_the_script_checks():
    order = subprocess.run([sys.executable, str(SCRIPT), "--print-order"],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert order.startswith("core ← events ← ")
    assert order in (REPO / "src" / "README.md").read_text()


@pytest.mark.parametrize("rel, include, expected", [
    ("llm/provider.cpp", "plugin/registry.hpp",
     'src/llm/provider.cpp:1: llm includes "plugin/registry.hpp", but plugin is above it in the layer order'),
    ("llm/provider.cpp", "approval/channel.hpp",
     'src/llm/provider.cpp:1: llm includes "approval/channel.hpp", but approval is of the same rank in the layer order'),
    ("widgets/gadget.cpp", "core/text.hpp",
     "src/widgets/: area missing from the layer order"),
])
def test_an_include_against_the_order_is_named_by_file_and_line(tree, rel, include, expected):
    assert check(tree).returncode == 0
    plant(tree, rel, include)
    result = check(tree)
    assert result.returncode == 1
    assert expected in result.stdout
    assert "cycle" not in result.stdout


def test_a_cycle_between_areas_is_named_with_each_include_that_closes_it(tree):
    # config/workspace.hpp includes the event store; the store including config closes the cycle.
    plant(tree, "events/store/backend.hpp", "config/workspace.hpp")
    result = check(tree)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert ('src/events/store/backend.hpp:1: events includes "config/workspace.hpp", '
            'but config is above it in the layer order') in lines
    assert "cycle between areas: config, events" in lines
    assert '  events -> config at src/events/store/backend.hpp:1 ("config/workspace.hpp")' in lines
    assert any(line.startswith("  config -> events at src/config/") for line in lines)


def test_a_longer_cycle_lists_every_area_on_it(tree):
    # handlers -> runtime -> engine already hold; engine -> handlers closes the ring.
    plant(tree, "engine/tools.cpp", "handlers/run_pipeline.hpp")
    result = check(tree)
    assert result.returncode == 1
    assert "cycle between areas: engine, handlers, runtime" in result.stdout.splitlines()


def test_a_circle_of_includes_within_an_area_is_named_with_each_include(tree):
    # handlers/run_pipeline.hpp includes handlers/admission.hpp; the reverse closes a circle.
    plant(tree, "handlers/admission.hpp", "handlers/run_pipeline.hpp")
    plant(tree, "core/text.hpp", "core/text.hpp")
    result = check(tree)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert "include circle in src/handlers/: handlers/admission.hpp, handlers/run_pipeline.hpp" in lines
    assert "  handlers/admission.hpp -> handlers/run_pipeline.hpp at src/handlers/admission.hpp:1" in lines
    assert any(line.startswith("  handlers/run_pipeline.hpp -> handlers/admission.hpp at src/handlers/run_pipeline.hpp:")
               for line in lines)
    assert "include circle in src/core/: core/text.hpp" in lines
    assert "cycle between areas" not in result.stdout
