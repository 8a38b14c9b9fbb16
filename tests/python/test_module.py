"""The module itself: contents, import rules, class machinery, argument binding."""

import pathlib
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import _velk_core as m

ALL = ["Event", "EventStore", "EventBus", "Subscription", "ToolRegistry", "Runtime",
       "RunPipelineResult", "StepResult", "cli_main"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)


def test_contents_and_docstrings():
    assert m.__all__ == ALL
    assert [name for name in vars(m) if name in ALL] == ALL
    assert m.__doc__ == "The native Python module. Importable as `import _velk_core`."
    assert not hasattr(m, "PanicException")
    assert m.cli_main.__text_signature__ == "(args)"
    assert m.cli_main.__module__ == "_velk_core"
    assert m.cli_main.__doc__ == "Run the CLI from Python with explicit argv (e.g. `[\"velk\", \"init\"]`)."
    signatures = {"Event": "(stream_id, kind, source)", "EventStore": "(path)", "EventBus": "(store)",
                  "ToolRegistry": "()", "Subscription": None, "Runtime": None}
    for name, signature in signatures.items():
        assert getattr(m, name).__text_signature__ == signature, name
        assert getattr(m, name).__module__ == "_velk_core"
    assert m.EventBus.__doc__ == ("Python wrapper for the in-process event bus.\n\n"
                                  "Persists events to the store (source of truth), then fans out to subscribers.")
    assert m.RunPipelineResult.__doc__ == "Python-visible result of a full pipeline run."
    assert m.StepResult.__doc__ == "Python-visible result of a single pipeline step."
    assert m.Event.__doc__.startswith("Python wrapper for the core Event type.")


def test_reimport_yields_the_identical_module():
    first = sys.modules.pop("_velk_core")
    try:
        import _velk_core as again
        assert again is first
        assert again.Event is first.Event
    finally:
        sys.modules["_velk_core"] = first


# The module loads in the main interpreter only, also when a sub-interpreter
# imports it first (where loading a project's Python tools once deadlocked).
@pytest.mark.parametrize("main_import", [True, False], ids=["main first", "sub-interpreter first"])
def test_sub_interpreter_import_is_refused(tmp_path, main_import):
    (tmp_path / "tools").mkdir()
    (tmp_path / "project.yml").write_text("name: t\nllm:\n  provider: ollama\n  model: m\n"
                                          "  base_url: http://127.0.0.1:9/v1\n")
    (tmp_path / "tools" / "t.py").write_text("def hi():\n    return 'hi'\nhi._velk_tool = True\n")
    inner = f"import _velk_core\n_velk_core.Runtime.for_project({str(tmp_path)!r}, approval='none')\nprint('loaded')\n"
    out = run_python(f"""
        {"import _velk_core" if main_import else "pass"}
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, {inner!r})
        except interpreters.RunFailedError as exc:
            print("refused:", exc)
    """)
    assert out.returncode == 0, out.stderr
    assert "ImportError'>: _velk_core does not support sub-interpreters" in out.stdout, out.stdout
    assert "loaded" not in out.stdout


@pytest.mark.parametrize("name", ["Runtime", "Subscription", "RunPipelineResult", "StepResult"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError) as info:
        getattr(m, name)()
    assert str(info.value) == f"No constructor defined for {name}"


def test_types_are_immutable():
    with pytest.raises(TypeError):
        m.Event.extra = 1


def _registry():
    return m.ToolRegistry()


BINDING_ERRORS = [
    (lambda: m.Runtime.for_project(),
     "Runtime.for_project() missing 1 required positional argument: 'path'"),
    (lambda: m.Runtime.for_project("p", "terminal", "x"),
     "Runtime.for_project() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: m.Runtime.for_project("p", foo=1),
     "Runtime.for_project() got an unexpected keyword argument 'foo'"),
    (lambda: m.Runtime.for_project("p", path="q"),
     "Runtime.for_project() got multiple values for argument 'path'"),
    (lambda: _registry().register(),
     "ToolRegistry.register() missing 4 required positional arguments: "
     "'name', 'description', 'parameters' and 'callable'"),
    (lambda: _registry().register("a", "b"),
     "ToolRegistry.register() missing 2 required positional arguments: 'parameters' and 'callable'"),
    (lambda: _registry().names(1), "ToolRegistry.names() takes 0 positional arguments but 1 was given"),
    (lambda: _registry().get("a", "b"), "ToolRegistry.get() takes 1 positional arguments but 2 were given"),
    (lambda: _registry().tool(func=len),
     "ToolRegistry.tool() got some positional-only arguments passed as keyword arguments: 'func'"),
    (lambda: _registry().tool(len, 1),
     "ToolRegistry.tool() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: m.ToolRegistry(1), "ToolRegistry.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: m.cli_main(), "cli_main() missing 1 required positional argument: 'args'"),
    (lambda: m.cli_main(["velk"], argv=[]), "cli_main() got an unexpected keyword argument 'argv'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


CONVERSION_ERRORS = [
    (lambda: m.cli_main("velk init"), "args", "Can't extract `str` to `Vec`"),
    (lambda: m.cli_main(args={"velk": 1}), "args", "'dict' object cannot be converted to 'Sequence'"),
    (lambda: m.cli_main({"velk"}), "args", "'set' object cannot be converted to 'Sequence'"),
    (lambda: m.cli_main(["velk", 3]), "args", "'int' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("call,arg,cause", CONVERSION_ERRORS)
def test_conversion_errors_name_the_argument_and_keep_the_cause(call, arg, cause):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"argument '{arg}': {cause}"
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == cause


def test_conversion_passes_non_type_errors_unchanged():
    with pytest.raises(UnicodeEncodeError):
        m.cli_main(["velk", "\udcff"])

    class Broken:
        def __len__(self):
            raise ValueError("no length")

        def __getitem__(self, i):
            raise KeyError(i)

    # A failing length is ignored; the iteration's own error passes through.
    with pytest.raises(KeyError):
        m.cli_main(Broken())


def test_launcher_passes_sys_argv_to_cli_main():
    out = run_python("""
        import sys, _velk_core, _velk_launcher
        seen = []
        _velk_core.cli_main = seen.append
        sys.argv = ["velk", "events", "--raw"]
        _velk_launcher.main()
        print(seen)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[['velk', 'events', '--raw']]"
    script = pathlib.Path(sysconfig.get_path("scripts")) / "velk"
    assert "_velk_launcher" in script.read_text()


@pytest.mark.parametrize("argv,status,alive", [
    ("('velk', 'init')", 0, True),
    ("args=['velk', '--version']", 0, False),
    ("['velk', '--no-such-option']", 2, False),
])
def test_cli_main_returns_only_on_success(tmp_path, argv, status, alive):
    out = subprocess.run([sys.executable, "-c", f"import _velk_core\nprint(_velk_core.cli_main({argv}))\n"
                          "print('alive')"], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert out.returncode == status, out.stderr
    assert ("None\nalive" in out.stdout) == alive
    if "--version" in argv:
        assert out.stdout.startswith("velk 0.5.1")
