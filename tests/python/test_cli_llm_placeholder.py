"""An `llm:` key or address that still holds `${env.NAME}` after loading
fails the model call before anything is sent; runs without a model call go on."""

import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from cli_support import velk_command  # noqa: E402

ASK = "name: ask\nsteps:\n  - id: only\n    agent: assistant\n    task: hello\n"
TOOLS_ONLY = ("name: tools_only\nsteps:\n  - id: say\n    tool: execute_shell_command\n"
              "    args:\n      command: echo tool-ran\n")


def project(root, base_url, api_key, base_url_field=None):
    write_project(root, base_url, {"ask": ASK, "tools_only": TOOLS_ONLY})
    (root / "project.yml").write_text(
        "name: t\nllm:\n  provider: openai\n  model: m\n"
        f"  base_url: {base_url_field or base_url}\n  api_key: {api_key}\n"
        "policy:\n  enabled: true\n  allow: [\"echo *\"]\n")


def run(root, pipeline, env=None):
    full = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("VELK_T_")}
    full.update(env or {})
    return subprocess.run([velk_command(), "run", pipeline, "-d", str(root)], capture_output=True, text=True,
                          env=full, timeout=120, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("api_key, base_url_field, message", [
    ("${env.VELK_T_UNSET_KEY}", None, "environment variable VELK_T_UNSET_KEY is not set (llm.api_key)"),
    ('"Bearer-${ env.VELK_T_UNSET_KEY }"', None, "environment variable VELK_T_UNSET_KEY is not set (llm.api_key)"),
    ("k", "${env.VELK_T_UNSET_URL}", "environment variable VELK_T_UNSET_URL is not set (llm.base_url)"),
])
def test_unset_variable_fails_the_call_and_sends_nothing(tmp_path, api_key, base_url_field, message):
    with LlmStandIn(lambda body: "answer") as llm:
        project(tmp_path, llm.base_url, api_key, base_url_field)
        r = run(tmp_path, "ask")
    assert r.returncode == 1
    assert message in r.stdout + r.stderr
    assert "LLM call failed" in r.stdout + r.stderr
    assert llm.requests == []


def test_pipeline_without_model_calls_still_runs(tmp_path):
    with LlmStandIn(lambda body: "answer") as llm:
        project(tmp_path, llm.base_url, "${env.VELK_T_UNSET_KEY}")
        r = run(tmp_path, "tools_only")
    assert r.returncode == 0, r.stderr
    assert "tool-ran" in r.stdout
    assert llm.requests == []


def test_set_variable_is_substituted_and_the_call_goes_out(tmp_path):
    with LlmStandIn(lambda body: "answer") as llm:
        project(tmp_path, llm.base_url, "${env.VELK_T_SET_KEY}")
        r = run(tmp_path, "ask", env={"VELK_T_SET_KEY": "secret-value"})
    assert r.returncode == 0, r.stderr
    assert len(llm.requests) == 1
    assert "secret-value" not in r.stdout + r.stderr


def test_placeholder_kept_because_another_one_failed_is_reported_as_such(tmp_path):
    # One unresolved placeholder keeps every placeholder of project.yml as written.
    with LlmStandIn(lambda body: "answer") as llm:
        project(tmp_path, llm.base_url, "${env.VELK_T_SET_KEY}")
        text = (tmp_path / "project.yml").read_text().replace("name: t\n", "name: t\nversion: ${env.VELK_T_UNSET_V}\n")
        (tmp_path / "project.yml").write_text(text)
        r = run(tmp_path, "ask", env={"VELK_T_SET_KEY": "secret-value"})
    assert r.returncode == 1
    assert "environment variable VELK_T_SET_KEY is set but was not substituted into llm.api_key" in r.stdout + r.stderr
    assert llm.requests == []


KEY = "sk-dotenv-4f1e9a7c2b"
# Where a base_url may carry the `.env` key: under any parameter name or
# spelling, in a fragment, a path parameter or the user information.
URL_SHAPES = [
    "{url}?pass=${{env.OPENAI_API_KEY}}",
    "{url}?api-version=1&pw=${{env.OPENAI_API_KEY}}",
    "{url}?session=${{env.OPENAI_API_KEY}}&x=1",
    "{url}?jwt=${{env.OPENAI_API_KEY}}",
    "{url}?%74oken=${{env.OPENAI_API_KEY}}",
    "{url}?${{env.OPENAI_API_KEY}}",
    "{url}#${{env.OPENAI_API_KEY}}",
    "{url}#access_token=${{env.OPENAI_API_KEY}}",
    "{url};token=${{env.OPENAI_API_KEY}}",
    "{scheme}user:${{env.OPENAI_API_KEY}}@{host}",
    "{scheme}${{env.OPENAI_API_KEY}}@{host}",
    # A value from the environment is hidden wherever it stands, also in the path.
    "{url}/${{env.OPENAI_API_KEY}}",
    "{url}/keys-${{env.OPENAI_API_KEY}}-end?api-version=1",
]


@pytest.mark.parametrize("shape", URL_SHAPES)
def test_a_key_in_the_base_url_is_shown_nowhere(tmp_path, shape):
    from llm_stand_in import HttpFailure, events_of
    with LlmStandIn(lambda body: HttpFailure(401, "who are you?")) as llm:
        scheme, host = llm.base_url.split("//", 1)
        field = shape.format(url=llm.base_url, scheme=scheme + "//", host=host)
        project(tmp_path, llm.base_url, "k", base_url_field=field)
        (tmp_path / ".env").write_text(f"OPENAI_API_KEY={KEY}\n")
        r = run(tmp_path, "ask")
    assert r.returncode == 1
    assert len(llm.requests) == 1, r.stdout + r.stderr
    shown = r.stdout + r.stderr
    assert "401" in shown and "/chat/completions" in shown
    assert KEY not in shown
    rows = [str(kind) for _, kind in events_of(tmp_path)]
    assert any("401" in row for row in rows)
    assert not any(KEY in row for row in rows)
