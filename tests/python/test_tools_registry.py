"""ToolRegistry: definitions derived from functions, registration, intentions
and calls of plain and coroutine tools."""

import asyncio
import functools
import json
import math
import sys
import typing
from typing import Dict, List, Optional

import pytest

import _velk_core
from _velk_core import ToolRegistry


def params_of(func):
    reg = ToolRegistry()
    reg.tool(func)
    return reg.get(func.__name__)["parameters"]


def _hinted(hint):
    def f(p): ...
    f.__annotations__ = {"p": hint}
    return f


UNION_OP_IS_TYPING_UNION = typing.get_origin(int | None) is typing.Union

HINT_TABLE = [
    (str, {"type": "string"}),
    (int, {"type": "integer"}),
    (float, {"type": "number"}),
    (bool, {"type": "boolean"}),
    (Optional[int], {"type": "integer"}),
    (typing.Union[None, float, str], {"type": "number"}),
    (list[float], {"items": {"type": "number"}, "type": "array"}),
    (list, {"type": "array"}),
    (List, {"items": {}, "type": "array"}),
    (List[str], {"items": {"type": "string"}, "type": "array"}),
    (Optional[List[int]], {"items": {"type": "integer"}, "type": "array"}),
    (dict[str, int], {"type": "object"}),
    (Dict[str, int], {"type": "object"}),
    (dict, {"type": "object"}),
    (typing.Literal["a"], {"type": "string"}),
    (tuple[int, int], {"type": "string"}),
    (typing.Any, {"type": "string"}),
    (type("MyStr", (str,), {}), {"type": "string"}),
    (type("MyInt", (int,), {}), {"type": "string"}),
    (int | None, {"type": "integer"} if UNION_OP_IS_TYPING_UNION else {"type": "string"}),
]


@pytest.mark.parametrize("hint,fragment", HINT_TABLE, ids=[repr(h) for h, _ in HINT_TABLE])
def test_type_hint_fragments(hint, fragment):
    assert params_of(_hinted(hint))["properties"]["p"] == fragment


def test_definition_from_signature_and_docstring():
    def search(query: str, max_results: int = 10):
        """  Search the web.

        More text that is not part of the description.
        """

    reg = ToolRegistry()
    assert reg.tool(search) is search
    d = reg.get("search")
    assert list(d) == ["name", "description", "parameters"]
    assert d["name"] == "search"
    assert d["description"] == "Search the web."
    assert d["parameters"] == {
        "properties": {"max_results": {"type": "integer"}, "query": {"type": "string"}},
        "required": ["query"],
        "type": "object",
    }
    assert list(d["parameters"]) == ["properties", "required", "type"]


def test_definition_defaults_varargs_and_descriptions():
    def a_b(b, a=None):
        pass

    def opt(x: Optional[int] = None):
        "\nstarts with a line feed"

    def var(*args, **kwargs):
        "Line one\r\nline two"

    async def coro():
        pass

    assert params_of(a_b) == {"properties": {"a": {"type": "string"}, "b": {"type": "string"}},
                              "required": ["b"], "type": "object"}
    assert params_of(opt) == {"properties": {"x": {"type": "integer"}}, "required": [], "type": "object"}
    assert params_of(var)["required"] == ["args", "kwargs"]
    reg = ToolRegistry()
    for f in (a_b, opt, var):
        reg.tool(f)
    assert reg.get("a_b")["description"] == ""
    assert reg.get("opt")["description"] == ""
    assert reg.get("var")["description"] == "Line one"
    assert params_of(coro) == {"properties": {}, "required": [], "type": "object"}


def test_definition_errors_store_nothing():
    reg = ToolRegistry()
    with pytest.raises(AttributeError):
        reg.tool(functools.partial(print, "x"))

    def bad(x: "UndefinedName"):  # noqa: F821
        pass

    with pytest.raises(NameError):
        reg.tool(bad)
    assert len(reg) == 0


def test_empty_registry_and_constructor_binding():
    reg = ToolRegistry()
    assert len(reg) == 0 and reg.names() == [] and reg.definitions() == []
    assert repr(reg) == "ToolRegistry(tools=[])"
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        ToolRegistry(1)


def test_register_explicit_and_replacing():
    reg = ToolRegistry()
    f = lambda x: x  # noqa: E731
    reg.register("t", "d", {"type": "object", "properties": {"x": {"type": "integer"}}}, f)
    d = reg.get("t")
    assert d == {"name": "t", "description": "d",
                 "parameters": {"properties": {"x": {"type": "integer"}}, "type": "object"}}
    assert list(d["parameters"]) == ["properties", "type"]
    reg.register("t", "second", {}, f)
    assert len(reg) == 1 and reg.get("t")["description"] == "second"
    assert "t" in reg and "u" not in reg
    assert reg.get("u") is None
    assert repr(reg) == 'ToolRegistry(tools=["t"])'
    with pytest.raises(TypeError):
        3 in reg


def test_register_refuses_bad_parameters():
    reg = ToolRegistry()
    with pytest.raises(ValueError, match=r"^Invalid JSON: "):
        reg.register("t", "d", {"x": math.nan}, print)
    with pytest.raises(TypeError) as e:
        reg.register("t", "d", [], print)
    assert str(e.value) == "argument 'parameters': 'list' object cannot be converted to 'PyDict'"
    with pytest.raises(TypeError):
        reg.register("t", "d", {"x": object()}, print)  # json.dumps refuses
    assert len(reg) == 0


def test_decorator_forms():
    reg = ToolRegistry()
    deco = reg.tool()
    assert type(deco).__name__ == "_ToolDecorator"
    with pytest.raises(TypeError, match="No constructor defined for _ToolDecorator"):
        type(deco)()

    @reg.tool(description="x", intention="web_search")
    def g(query: str):
        "ignored"

    assert g.__name__ == "g" and reg.get("g")["description"] == "x"

    def h0():
        pass

    assert reg.tool(h0, name="h") is h0
    assert sorted(reg.names()) == ["g", "h"]
    assert repr(reg) in ('ToolRegistry(tools=["g", "h"])', 'ToolRegistry(tools=["h", "g"])')
    assert json.loads(reg.to_intention("g", '{"query": "q"}')) == {"type": "WebSearch", "data": {"query": "q"}}
    # A decorator keeps its registry alive.
    deco2 = ToolRegistry().tool(name="n")
    deco2(h0)
    assert deco2(h0) is h0


INTENTION_CASES = [
    ("execute_shell_command", '{"command": "ls", "timeout_secs": 5}',
     '{"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":5}}'),
    ("execute_shell_command", '{"command": "ls", "timeout_secs": -1}',
     '{"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}}'),
    ("execute_shell_command", '{"command": "ls", "timeout_secs": 5.0}',
     '{"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}}'),
    ("write_file", '{"path": "a", "content": "b", "extra": 1}', '{"type":"WriteFile","data":{"path":"a","content":"b"}}'),
    ("spawn_sub_agent", '{"name": "n", "task": "t"}', '{"type":"SpawnSubAgent","data":{"name":"n","task":"t"}}'),
    (None, "not json", '{"type":"CallCustomTool","data":{"tool_name":"t","arguments":"not json"}}'),
    ("unknown_tag", '{"a": 1}', '{"type":"CallCustomTool","data":{"tool_name":"t","arguments":"{\\"a\\": 1}"}}'),
]


@pytest.mark.parametrize("tag,args,expected", INTENTION_CASES)
def test_to_intention(tag, args, expected):
    reg = ToolRegistry()
    reg.register("t", "", {}, print, intention=tag)
    assert reg.to_intention("t", args) == expected


@pytest.mark.parametrize("tag,args,message", [
    ("execute_shell_command", '{"cmd": "ls"}',
     "Missing or non-string field 'command' in arguments for intention 'execute_shell_command'"),
    ("write_file", '{"path": "a", "content": 3}',
     "Missing or non-string field 'content' in arguments for intention 'write_file'"),
    ("write_file", '[1]', "Missing or non-string field 'path' in arguments for intention 'write_file'"),
])
def test_to_intention_field_errors(tag, args, message):
    reg = ToolRegistry()
    reg.register("t", "", {}, print, intention=tag)
    with pytest.raises(ValueError) as e:
        reg.to_intention("t", args)
    assert str(e.value) == message


def test_to_intention_unknown_and_bad_json():
    reg = ToolRegistry()
    reg.register("read_file", "", {}, print)
    assert json.loads(reg.to_intention("read_file", "{}"))["type"] == "CallCustomTool"
    reg.register("s", "", {}, print, intention="execute_shell_command")
    with pytest.raises(ValueError, match=r"^Invalid JSON arguments for intention 'execute_shell_command': "):
        reg.to_intention("s", '{"command": ')
    with pytest.raises(KeyError, match="Unknown tool: nope"):
        reg.to_intention("nope", "{}")


# ---- calls ----------------------------------------------------------------

def plain_decorator(fn):
    """A decorator that hides what `fn` is: its wrapper is a plain function."""
    @functools.wraps(fn)
    def wrapper(**kwargs):
        return fn(**kwargs)
    return wrapper


def register_callables(reg, **callables):
    """Registers each callable under its keyword with an open parameter
    schema, as an object or a lambda has no signature to derive one from."""
    for name, fn in callables.items():
        reg.register(name, "", {"type": "object"}, fn)


INSIDE_LOOP = pytest.mark.parametrize("inside_loop", [False, True], ids=["plain thread", "inside a running loop"])


def called(inside_loop, call):
    """What `call()` gives when made from a plain thread, or from inside a
    running event loop."""
    if not inside_loop:
        return call()

    async def main():
        return call()
    return asyncio.run(main())


def make_registry():
    reg = ToolRegistry()

    @reg.tool
    def add(a: int, b: int):
        return a + b

    @reg.tool
    def nothing():
        return None

    @reg.tool
    def as_dict():
        return {"k": "v"}

    @reg.tool
    async def upper(x: str):
        await asyncio.sleep(0)
        return x.upper()

    @reg.tool
    async def fails():
        raise ValueError("bad")

    @reg.tool
    def surrogate():
        return "a\udc80b"

    @reg.tool
    async def loop_words():
        raise RuntimeError("no running event loop in the tool's own words")

    # Coroutines from callables that do not look async: an `async def` under a
    # plain decorator, an object whose __call__ is `async def`, and an
    # awaitable that is not a coroutine.
    @reg.tool
    @plain_decorator
    async def wrapped(x: str):
        await asyncio.sleep(0)
        return x * 2

    class AsyncCall:
        async def __call__(self, x):
            await asyncio.sleep(0)
            return f"called {x}"

    class Awaitable:
        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return "awaited"

    register_callables(reg, async_call=AsyncCall(), awaitable=lambda: Awaitable())
    return reg


CALL_CASES = [
    ("add", '{"a": 1, "b": 2}', "3"),
    ("nothing", "{}", "None"),
    ("as_dict", "{}", "{'k': 'v'}"),
    ("upper", '{"x": "abc"}', "ABC"),
    ("wrapped", '{"x": "ab"}', "abab"),
    ("async_call", '{"x": 1}', "called 1"),
    ("awaitable", "{}", "awaited"),
]


@INSIDE_LOOP
@pytest.mark.parametrize("name,args,expected", CALL_CASES)
def test_call_results(name, args, expected, inside_loop):
    reg = make_registry()
    assert called(inside_loop, lambda: reg.call(name, args)) == expected


def test_call_errors():
    reg = make_registry()
    with pytest.raises(TypeError, match="missing 1 required .*'b'"):
        reg.call("add", '{"a": 1}')
    with pytest.raises(TypeError) as e:
        reg.call("add", "[1, 2]")
    assert str(e.value) == "Expected dict: 'list' object cannot be converted to 'PyDict'"
    with pytest.raises(ValueError, match=r"^Invalid JSON arguments: EOF while parsing"):
        reg.call("add", '{"a": 1')
    with pytest.raises(KeyError, match="Unknown tool: nope"):
        reg.call("nope", "{}")
    with pytest.raises(ValueError, match="^bad$"):
        reg.call("fails", "{}")
    with pytest.raises(RuntimeError, match="^no running event loop in the tool's own words$"):
        reg.call("loop_words", "{}")
    assert "\ufffd" in reg.call("surrogate", "{}")


def test_coroutine_inside_running_loop_uses_runner_thread():
    reg = make_registry()

    async def main():
        out = reg.call("upper", '{"x": "abc"}')
        with pytest.raises(ValueError, match="^bad$"):
            reg.call("fails", "{}")
        return out

    assert asyncio.run(main()) == "ABC"
    assert hasattr(sys.modules["__main__"], "_velk_run_coro")


RAISED = [KeyboardInterrupt, asyncio.CancelledError, SystemExit, ValueError]


def raising_registry(kind):
    reg = ToolRegistry()

    @reg.tool
    def plain():
        raise kind("from the tool")

    @reg.tool
    async def coro():
        await asyncio.sleep(0)
        raise kind("from the tool")

    @reg.tool
    async def cancelled():
        asyncio.current_task().cancel()
        await asyncio.sleep(0)
        return "not reached"

    return reg


@INSIDE_LOOP
@pytest.mark.parametrize("tool", ["plain", "coro"])
@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
def test_every_exception_of_a_tool_reaches_the_caller(kind, tool, inside_loop):
    reg = raising_registry(kind)

    def call():
        with pytest.raises(kind, match="^from the tool$"):
            reg.call(tool, "{}")

    called(inside_loop, call)


@INSIDE_LOOP
def test_a_cancelled_coroutine_is_a_failed_call(inside_loop):
    reg = raising_registry(ValueError)

    def call():
        with pytest.raises(asyncio.CancelledError):
            reg.call("cancelled", "{}")

    called(inside_loop, call)


GENERATOR_MESSAGE = ("the tool gave {} ({}) instead of a result, so its body did not run: "
                     "return the value instead of yielding it")


def generator_registry(ran):
    """Tools whose call gives a generator or an async generator, in every
    shape; each records in `ran` when its body runs."""
    reg = ToolRegistry()

    @reg.tool
    def gen(x: str):
        ran.append("gen")
        yield x

    @reg.tool
    async def agen(x: str):
        ran.append("agen")
        yield x

    @reg.tool
    @plain_decorator
    def wrapped_gen(x: str):
        ran.append("wrapped_gen")
        yield x

    @reg.tool
    @plain_decorator
    async def wrapped_agen(x: str):
        ran.append("wrapped_agen")
        yield x

    class GenCall:
        def __call__(self, x):
            ran.append("gen_call")
            yield x

    class AsyncGenCall:
        async def __call__(self, x):
            ran.append("agen_call")
            yield x

    def returns_genexpr(x: str):
        return (ran.append("genexpr") or c for c in x)

    async def coroutine_returning_agen(x: str):
        async def inner():
            ran.append("inner")
            yield x
        return inner()

    register_callables(reg, gen_call=GenCall(), agen_call=AsyncGenCall())
    reg.tool(returns_genexpr)
    reg.tool(coroutine_returning_agen)
    return reg


GENERATOR_CASES = [
    ("gen", "a generator", "generator_registry.<locals>.gen"),
    ("agen", "an async generator", "generator_registry.<locals>.agen"),
    ("wrapped_gen", "a generator", "generator_registry.<locals>.wrapped_gen"),
    ("wrapped_agen", "an async generator", "generator_registry.<locals>.wrapped_agen"),
    ("gen_call", "a generator", "generator_registry.<locals>.GenCall.__call__"),
    ("agen_call", "an async generator", "generator_registry.<locals>.AsyncGenCall.__call__"),
    ("returns_genexpr", "a generator", "generator_registry.<locals>.returns_genexpr.<locals>.<genexpr>"),
    ("coroutine_returning_agen", "an async generator",
     "generator_registry.<locals>.coroutine_returning_agen.<locals>.inner"),
]


@INSIDE_LOOP
@pytest.mark.parametrize("name,what,qualname", GENERATOR_CASES, ids=[c[0] for c in GENERATOR_CASES])
def test_a_generator_result_fails_the_call_and_says_what_it_got(name, what, qualname, inside_loop):
    ran = []
    reg = generator_registry(ran)

    def call():
        with pytest.raises(TypeError) as e:
            reg.call(name, '{"x": "ab"}')
        return e.value

    error = called(inside_loop, call)
    assert str(error) == GENERATOR_MESSAGE.format(what, qualname)
    assert ran == []


def test_tool_reads_but_cannot_register_into_calling_registry():
    reg = ToolRegistry()
    seen = {}

    @reg.tool
    def inspect_registry():
        seen["names"] = reg.names()
        for attempt in (lambda: reg.register("x", "", {}, print), lambda: reg.tool(print),
                        lambda: reg.tool(name="y")(inspect_registry)):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                attempt()
        return "ok"

    assert reg.call("inspect_registry", "{}") == "ok"
    assert seen["names"] == ["inspect_registry"]
    assert len(reg) == 1


def test_call_docstring():
    assert ToolRegistry.call.__doc__.startswith("Invoke a registered tool by name with JSON arguments string.")
    assert ToolRegistry.call.__text_signature__ == "($self, name, arguments_json)"
