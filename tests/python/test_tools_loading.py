"""Loading marked functions from a project's tools/*.py files, and calling
Python tools from engine threads (through the module's private hooks)."""

import asyncio
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import _velk_core

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cli_support import velk_command  # noqa: E402

load = _velk_core._load_python_tools
engine_call = _velk_core._call_python_tool


def write_tools(root, files):
    tools = root / "tools"
    tools.mkdir(exist_ok=True)
    for name, text in files.items():
        path = tools / name if isinstance(name, str) else os.path.join(os.fsencode(tools), name)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(path, mode) as f:
            f.write(text)
    return tools


GOOD = '''
def {name}(x: int):
    """Doc of {name}."""
    return x * 2
{name}._velk_tool = True
'''


def test_files_load_in_byte_order_with_overrides(tmp_path):
    tools = write_tools(tmp_path, {
        "b_tools.py": GOOD.format(name="lower") + '''
lower._velk_tool_name = "renamed"
lower._velk_tool_description = "described"
lower._velk_tool_intention = "web_search"
lower._velk_tool_requires_approval = False

async def unnamed(q: str):
    return q
unnamed._velk_tool = True
unnamed._velk_tool_name = None
unnamed._velk_tool_requires_approval = None

def ignored():
    pass
ignored._velk_tool = False
not_callable = 5
''',
        "B_tools.py": GOOD.format(name="upper"),
        "notes.yml": "x: 1\n",
        ".py": GOOD.format(name="hidden"),
        "caps.PY": GOOD.format(name="caps"),
    })
    found, failures = load(str(tmp_path))
    assert failures == []
    assert [t["name"] for t in found] == ["upper", "renamed", "unnamed"]
    up, renamed, unnamed = found
    assert up["description"] == "Doc of upper." and up["intention"] is None
    assert up["requires_approval"] is None and up["is_async"] is False
    assert up["source_file"] == str(tools / "B_tools.py")
    assert up["parameters"] == {"properties": {"x": {"type": "integer"}}, "required": ["x"], "type": "object"}
    assert up["callable"](x=2) == 4
    assert (renamed["description"], renamed["intention"], renamed["requires_approval"]) == \
        ("described", "web_search", False)
    assert unnamed["is_async"] is True and unnamed["requires_approval"] is None


def test_failing_files_contribute_nothing_and_others_load(tmp_path):
    write_tools(tmp_path, {
        "a_syntax.py": "def broken(:\n",
        "b_int_marker.py": GOOD.format(name="good") + "def bad(): pass\nbad._velk_tool = 1\n",
        "c_name_type.py": GOOD.format(name="n") + "n._velk_tool_name = 5\n",
        "d_approval_type.py": GOOD.format(name="ap") + "ap._velk_tool_requires_approval = 'yes'\n",
        "e_raises.py": "raise RuntimeError('boom')\n",
        "f_not_utf8.py": b"x = '\xff'\n",
        "g_introspect.py": "import functools\np = functools.partial(print)\np._velk_tool = True\n",
        "z_good.py": GOOD.format(name="last"),
    })
    found, failures = load(str(tmp_path))
    assert [t["name"] for t in found] == ["last"]
    messages = {os.path.basename(p): m for p, m in failures}
    assert messages["a_syntax.py"].startswith("import: SyntaxError: ")
    assert messages["b_int_marker.py"] == "TypeError: 'int' object cannot be converted to 'PyBool'"
    assert messages["c_name_type.py"] == \
        "_velk_tool_name: TypeError: 'int' object cannot be converted to 'PyString'"
    assert messages["d_approval_type.py"] == \
        "_velk_tool_requires_approval: TypeError: 'str' object cannot be converted to 'PyBool'"
    assert messages["e_raises.py"] == "import: RuntimeError: boom"
    assert messages["f_not_utf8.py"].startswith("read: ")
    assert messages["g_introspect.py"].startswith("introspect: AttributeError: ")
    assert "e_raises" not in sys.modules


def test_module_names_and_missing_directory(tmp_path):
    assert load(str(tmp_path)) == ([], [])
    (tmp_path / "tools").write_text("not a directory")
    assert load(str(tmp_path)) == ([], [])
    (tmp_path / "tools").unlink()
    write_tools(tmp_path, {
        b"\xffodd.py": GOOD.format(name="odd") + "MOD = __name__\n",
        "velk_tools_mod_name.py": GOOD.format(name="plain") + "MOD = __name__\n",
    })
    found, failures = load(str(tmp_path))
    assert failures == []
    assert sorted(t["name"] for t in found) == ["odd", "plain"]
    assert sys.modules["anon_velk_tool"].MOD == "anon_velk_tool"
    assert sys.modules["velk_tools_mod_name"].MOD == "velk_tools_mod_name"


def test_existing_module_name_is_left_alone(tmp_path):
    import colorsys
    write_tools(tmp_path, {"colorsys.py": GOOD.format(name="shade")})
    found, _ = load(str(tmp_path))
    assert [t["name"] for t in found] == ["shade"]
    assert sys.modules["colorsys"] is colorsys and hasattr(colorsys, "rgb_to_hsv") and not hasattr(colorsys, "shade")


# ---- engine-thread calls ----------------------------------------------------

def raises_bad(**_):
    raise ValueError("bad")


async def coro_upper(x):
    return x.upper()


async def coro_bad():
    raise ValueError("bad")


async def coro_loop_words():
    raise RuntimeError("no running event loop in the tool's own words")


def plain_decorator(fn):
    def wrapper(**kwargs):
        return fn(**kwargs)
    return wrapper


class AsyncCall:
    async def __call__(self, x):
        return f"called {x}"


def gen_tool():
    yield "never"


async def agen_tool():
    yield "never"


GENERATOR = ("the tool gave {} ({}) instead of a result, so its body did not run: "
             "return the value instead of yielding it")


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


ENGINE_CASES = [
    (lambda a, b: a + b, False, '{"a": 1, "b": 2}', (True, "3")),
    (coro_upper, True, '{"x": "abc"}', (True, "ABC")),
    (raises_bad, False, "{}", (False, "python tool 'x' raised: ValueError: bad")),
    (coro_bad, True, "{}", (False, "python tool 'x' coroutine: ValueError: bad")),
    (coro_loop_words, True, "{}",
     (False, "python tool 'x' coroutine: RuntimeError: no running event loop in the tool's own words")),
    (plain_decorator(coro_upper), False, '{"x": "abc"}', (True, "ABC")),
    (plain_decorator(coro_bad), False, "{}", (False, "python tool 'x' coroutine: ValueError: bad")),
    (AsyncCall(), False, '{"x": 1}', (True, "called 1")),
    (lambda: BadStr(), False, "{}", (False, "python tool 'x' str(): RuntimeError: no text")),
    (print, False, "[1]",
     (False, "python tool 'x' arg conversion: TypeError: Expected dict: 'list' object cannot be converted to 'PyDict'")),
    (None, False, "{}", (False, "python tool 'x' not registered")),
    (gen_tool, False, "{}", (False, "python tool 'x' result: TypeError: " + GENERATOR.format("a generator", "gen_tool"))),
    (agen_tool, False, "{}",
     (False, "python tool 'x' result: TypeError: " + GENERATOR.format("an async generator", "agen_tool"))),
    (plain_decorator(gen_tool), False, "{}",
     (False, "python tool 'x' result: TypeError: " + GENERATOR.format("a generator", "gen_tool"))),
]


@pytest.mark.parametrize("func,is_async,args,expected", ENGINE_CASES)
def test_engine_call_texts(func, is_async, args, expected):
    assert engine_call("x", func, is_async, args) == expected


def raising(kind, is_async):
    def plain():
        raise kind("from the tool")

    async def coro():
        raise kind("from the tool")

    return coro if is_async else plain


@pytest.mark.parametrize("is_async,stage", [(False, "raised"), (True, "coroutine")])
@pytest.mark.parametrize("kind", [KeyboardInterrupt, asyncio.CancelledError, SystemExit], ids=lambda k: k.__name__)
def test_engine_call_of_a_tool_raising_a_base_exception_fails(kind, is_async, stage):
    assert engine_call("x", raising(kind, is_async), is_async, "{}") == \
        (False, f"python tool 'x' {stage}: {kind.__name__}: from the tool")


def test_a_cancelled_tool_fails_its_step_in_a_run(tmp_path):
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "project.yml").write_text("name: t\nllm:\n  provider: ollama\n  model: m\n"
                                          "  base_url: http://127.0.0.1:9/v1\n")
    (tmp_path / "pipelines" / "p.yml").write_text("name: p\nsteps:\n  - id: only\n    tool: cancelled\n    args: {}\n")
    write_tools(tmp_path, {"t.py": """
import asyncio
async def cancelled():
    asyncio.current_task().cancel()
    await asyncio.sleep(0)
    return "not reached"
cancelled._velk_tool = True
"""})
    result = _velk_core.Runtime.for_project(str(tmp_path), approval="none").run_pipeline("p")
    step = result.step_results()["only"]
    assert (result.success, step.success) == (False, False)
    assert step.output == "[tool error] python tool 'cancelled' coroutine: CancelledError: "


def test_a_decorated_coroutine_tool_runs_in_a_tool_step(tmp_path):
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "project.yml").write_text("name: t\nllm:\n  provider: ollama\n  model: m\n"
                                          "  base_url: http://127.0.0.1:9/v1\n")
    (tmp_path / "pipelines" / "p.yml").write_text(
        "name: p\nsteps:\n  - id: one\n    tool: shout\n    args: {x: hi}\n"
        "  - id: two\n    tool: mutter\n    args: {}\n    depends_on: [one]\n")
    write_tools(tmp_path, {"t.py": """
import asyncio, functools

def plain(fn):
    @functools.wraps(fn)
    def wrapper(**kwargs):
        return fn(**kwargs)
    return wrapper

@plain
async def shout(x: str):
    await asyncio.sleep(0)
    return x.upper()
shout._velk_tool = True

@plain
async def mutter():
    raise RuntimeError("no running event loop in the tool's own words")
mutter._velk_tool = True
"""})
    result = _velk_core.Runtime.for_project(str(tmp_path), approval="none").run_pipeline("p")
    steps = result.step_results()
    assert steps["one"].output == "HI"
    assert steps["two"].output == \
        "[tool error] python tool 'mutter' coroutine: RuntimeError: no running event loop in the tool's own words"
    assert not result.success


GENERATOR_TOOLS = """
import functools, pathlib

def mark(name):
    pathlib.Path(__file__).with_name(name + ".ran").write_text("ran")

def plain(fn):
    @functools.wraps(fn)
    def wrapper(**kwargs):
        return fn(**kwargs)
    return wrapper

def gen(x: str):
    mark("gen")
    yield x
gen._velk_tool = True

async def agen(x: str):
    mark("agen")
    yield x
agen._velk_tool = True

@plain
def wrapped(x: str):
    mark("wrapped")
    yield x
wrapped._velk_tool = True
"""


def test_a_generator_tool_fails_its_step_in_velk_run(tmp_path):
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "project.yml").write_text("name: t\nllm:\n  provider: ollama\n  model: m\n"
                                          "  base_url: http://127.0.0.1:9/v1\n")
    names = ["gen", "agen", "wrapped"]
    (tmp_path / "pipelines" / "p.yml").write_text(
        "name: p\nsteps:\n" + "".join(f"  - id: {n}\n    tool: {n}\n    args: {{x: hi}}\n" for n in names))
    tools = write_tools(tmp_path, {"t.py": GENERATOR_TOOLS})
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    r = subprocess.run([velk_command(), "run", "p", "-d", str(tmp_path)], capture_output=True, text=True, env=env,
                       timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode != 0, r.stdout
    stored = [e.kind for e in _velk_core.EventStore(str(tmp_path / ".velk" / "events.db")).read_all(0, 10000)]
    tool_of = {k["data"]["call_id"]: k["data"]["tool_name"] for k in stored if k["type"] == "ToolCallRequested"}
    results = {tool_of[k["data"]["call_id"]]: k["data"]["result"] for k in stored if k["type"] == "ToolCallCompleted"}
    steps = {k["data"]["node_id"]: k["data"]["success"] for k in stored if k["type"] == "WorkflowNodeCompleted"}
    what = {"gen": "a generator", "agen": "an async generator", "wrapped": "a generator"}
    assert results == {n: f"[tool error] python tool '{n}' result: TypeError: " + GENERATOR.format(what[n], n)
                       for n in names}
    assert steps == {n: False for n in names}
    assert not list(tools.glob("*.ran"))


def test_engine_calls_while_other_python_threads_run():
    stop = threading.Event()
    ticks = []

    def busy():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    def slow(n):
        time.sleep(0.05)
        return n

    others = [threading.Thread(target=busy) for _ in range(2)]
    for t in others:
        t.start()
    try:
        results = []
        callers = [threading.Thread(target=lambda i=i: results.append(engine_call("s", slow, False, f'{{"n": {i}}}')))
                   for i in range(4)]
        for t in callers:
            t.start()
        for t in callers:
            t.join(10)
        assert sorted(results) == [(True, str(i)) for i in range(4)]
        assert ticks
    finally:
        stop.set()
        for t in others:
            t.join()
