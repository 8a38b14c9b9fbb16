"""Tool files run in modules of their own: the process's modules are never
executed into, replaced or removed by a project's tools/*.py."""

import importlib
import inspect
import json
import sys
import typing

import _velk_core
from _velk_core import Runtime

load = _velk_core._load_python_tools

TOOL = '''
def {name}(x: int):
    """{doc}"""
    return "{name}:" + str(x)
{name}._velk_tool = True
'''


def project(root, files):
    (root / "tools").mkdir(parents=True)
    (root / "project.yml").write_text("name: p\nllm:\n  provider: ollama\n  model: m\n  base_url: http://127.0.0.1:9\n")
    for name, text in files.items():
        (root / "tools" / name).write_text(text)
    return root


def test_tool_files_named_like_standard_modules_leave_them_alone(tmp_path):
    before = {name: sys.modules[name] for name in ("json", "typing", "inspect")}
    project(tmp_path, {
        "json.py": TOOL.format(name="from_json_file", doc="d") + "dumps = None\n",
        "typing.py": "Any = None\nraise RuntimeError('typing file fails')\n",
        "inspect.py": TOOL.format(name="from_inspect_file", doc="d") + "signature = None\n",
        "later.py": "import typing\n" + TOOL.format(name="later", doc="Loaded after inspect.py ran.") +
                    "def typed(a: typing.Optional[int] = None):\n    return a\ntyped._velk_tool = True\n",
    })
    found, failures = load(str(tmp_path))
    assert [t["name"] for t in found] == ["from_inspect_file", "from_json_file", "later", "typed"]
    assert [(p.rsplit("/", 1)[1], m) for p, m in failures] == [("typing.py", "import: RuntimeError: typing file fails")]
    for name, module in before.items():
        assert sys.modules[name] is module
    assert json.dumps({"a": 1}) == '{"a": 1}' and typing.Any is not None and inspect.signature(len)
    assert not hasattr(json, "from_json_file")
    # The tool modules live under private names, with their own file.
    private = [m for m in sys.modules.values() if getattr(m, "__file__", None) == str(tmp_path / "tools" / "json.py")]
    assert len(private) == 1 and private[0].__name__.startswith("_velk_tool_")
    # A failed file leaves nothing of its own behind.
    assert not any(getattr(m, "__file__", None) == str(tmp_path / "tools" / "typing.py")
                   for m in list(sys.modules.values()))


def test_two_projects_with_the_same_file_name_build_in_one_process(tmp_path):
    first = project(tmp_path / "one", {"same_stem_a.py": TOOL.format(name="first_tool", doc="one")})
    second = project(tmp_path / "two", {"same_stem_a.py": TOOL.format(name="second_tool", doc="two")})
    rt1 = Runtime.for_project(str(first), approval="none")
    rt2 = Runtime.for_project(str(second), approval="none")
    assert rt1 and rt2
    # The first project keeps the bare name; the second does not inherit its tools.
    mod = importlib.import_module("same_stem_a")
    assert mod.__file__ == str(first / "tools" / "same_stem_a.py")
    assert hasattr(mod, "first_tool") and not hasattr(mod, "second_tool")
    found, _ = load(str(second))
    assert [t["name"] for t in found] == ["second_tool"]


def test_a_rebuild_executes_into_a_fresh_module(tmp_path):
    root = project(tmp_path, {"fresh_mod.py": TOOL.format(name="old_tool", doc="d")})
    load(str(root))
    old = sys.modules["fresh_mod"]
    (root / "tools" / "fresh_mod.py").write_text(TOOL.format(name="new_tool", doc="d"))
    found, _ = load(str(root))
    assert [t["name"] for t in found] == ["new_tool"]
    assert sys.modules["fresh_mod"] is not old and not hasattr(sys.modules["fresh_mod"], "old_tool")
    # A rebuild that fails gives the table back its earlier module.
    (root / "tools" / "fresh_mod.py").write_text("raise ValueError('no')\n")
    current = sys.modules["fresh_mod"]
    found, failures = load(str(root))
    assert found == [] and failures[0][1] == "import: ValueError: no"
    assert sys.modules["fresh_mod"] is current
