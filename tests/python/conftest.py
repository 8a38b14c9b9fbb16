"""Makes sure the tests run against the module installed from this tree.

The suites import `_velk_core` from site-packages, where `pip install .`
puts it. A module installed from another checkout, or older than the sources
here, would make the tests pass or fail for the wrong code, so that stops the
run with a clear message instead.
"""

import importlib.metadata
import json
import pathlib
import urllib.parse

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [REPO / "CMakeLists.txt", REPO / "pyproject.toml", *REPO.joinpath("src").rglob("*.[ch]pp"),
           *REPO.joinpath("src").rglob("*.py")]


def _problem_with_installed_module():
    try:
        import _velk_core
    except ImportError as exc:
        return f"_velk_core is not importable ({exc})"
    module = pathlib.Path(_velk_core.__file__).resolve()
    try:
        dist = importlib.metadata.distribution("velk")
    except importlib.metadata.PackageNotFoundError:
        return "the velk package is not installed"
    installed = {pathlib.Path(dist.locate_file(f)).resolve() for f in (dist.files or [])}
    if module not in installed:
        return f"_velk_core was imported from {module}, not from the installed velk package"
    origin = json.loads(dist.read_text("direct_url.json") or "{}").get("url", "")
    if pathlib.Path(urllib.parse.unquote(urllib.parse.urlparse(origin).path)).resolve() != REPO:
        return f"the installed velk package was built from {origin or 'an unknown place'}, not {REPO}"
    built = module.stat().st_mtime
    newer = [p for p in SOURCES if p.exists() and p.stat().st_mtime > built]
    if newer:
        return f"the installed module is older than {newer[0].relative_to(REPO)}"
    return None


def pytest_configure(config):
    problem = _problem_with_installed_module()
    if problem:
        raise pytest.UsageError(
            f"{problem}; run `python3 -m pip install --no-build-isolation .` in {REPO} first")


def user_message(text="hello"):
    """The kind dict of a user message."""
    return {"type": "UserMessageReceived", "data": {"content": {"User": text}, "connector": "py"}}


def workflow_completed(success=True):
    return {"type": "WorkflowCompleted", "data": {"success": success}}


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "events.db")


@pytest.fixture
def store(db_path):
    import _velk_core
    return _velk_core.EventStore(db_path)


def response(text):
    """The kind dict of a final response carrying `text`."""
    return {"type": "ResponseReady", "data": {"conversation_id": "c1", "content": text}}


def text_of(event):
    return event.kind["data"]["content"]
