"""Runtime.for_project and run_pipeline on a temporary project whose model is a
stand-in OpenAI-style server on 127.0.0.1."""

import http.server
import json
import threading

import pytest
from conftest import response

from _velk_core import EventBus, EventStore, Event, Runtime, RunPipelineResult, StepResult


class _LlmHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        text = json.dumps(body)
        if "PLEASE FAIL" in text:
            self.send_response(500)
            self.end_headers()
            self.wfile.write(b"stand-in failure")
            return
        reply = {
            "id": "x", "object": "chat.completion", "model": body.get("model", "m"),
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": "answer from stand-in"}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        }
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def llm_url():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _LlmHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/v1"
    server.shutdown()


def make_project(root, llm_url, pipelines=("ask",)):
    (root / "agents").mkdir()
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(
        f"name: demo\nllm:\n  provider: ollama\n  model: m\n  base_url: \"{llm_url}\"\n")
    (root / "agents" / "assistant.yml").write_text("name: assistant\nsystem_prompt: You help.\n")
    for name in pipelines:
        (root / "pipelines" / f"{name}.yml").write_text(
            f"name: {name}\ninputs:\n  - name: topic\nsteps:\n  - id: answer\n    agent: assistant\n"
            f"    task: \"Talk about ${{inputs.topic}}\"\n")
    return root


@pytest.fixture
def project(tmp_path, llm_url, monkeypatch):
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    return make_project(tmp_path, llm_url, pipelines=("zeta", "Alpha", "beta"))


def test_for_project_argument_and_load_errors(tmp_path, project):
    with pytest.raises(RuntimeError) as e:
        Runtime.for_project(str(tmp_path / "nowhere"))
    assert str(e.value) == f"no project.yml found in {tmp_path / 'nowhere'}. Run `velk init` first."
    with pytest.raises(ValueError) as e:
        Runtime.for_project(str(project), approval="webhook")
    assert str(e.value) == 'unknown approval handler "webhook" \u2014 expected "terminal" or "none"'
    with pytest.raises(TypeError, match=r"^argument 'approval': 'NoneType' object cannot be converted to 'PyString'$"):
        Runtime.for_project(str(project), approval=None)
    with pytest.raises(TypeError, match=r"^argument 'path': 'PosixPath' object cannot be converted to 'PyString'$"):
        Runtime.for_project(project)
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "project.yml").write_text("name: [unclosed\n")
    with pytest.raises(RuntimeError, match=r"^failed to load project: "):
        Runtime.for_project(str(broken), approval="webhook")
    with pytest.raises(TypeError, match="No constructor defined for Runtime"):
        Runtime()


def test_terminal_approval_runtime_runs_and_drops(project):
    rt = Runtime.for_project(str(project))
    assert rt.run_pipeline("zeta", {"topic": "t"}).success is True
    del rt


def test_runtime_queries_and_shared_bus(project):
    rt = Runtime.for_project(str(project), approval="none")
    assert rt.pipelines() == ["Alpha", "beta", "zeta"]
    assert rt.project_root() == str(project)
    assert repr(rt) == f'Runtime(project_root="{project}", pipelines=3)'
    bus1, bus2 = rt.bus(), rt.bus()
    assert bus1 is not bus2 and isinstance(bus1, EventBus) and isinstance(rt.store(), EventStore)
    sub = bus2.subscribe()
    bus1.publish(Event("s-1", response("hi"), "test"))
    got = sub.recv(timeout_secs=5.0)
    assert got is not None and got.stream_id == "s-1"
    assert rt.store().count("s-1") == 1


def test_run_pipeline_results(project):
    rt = Runtime.for_project(str(project), approval="none")
    result = rt.run_pipeline("beta", {"topic": "cats"})
    assert isinstance(result, RunPipelineResult)
    assert result.pipeline_name == "beta" and result.success is True
    assert result.final_output == "answer from stand-in"
    assert repr(result) == 'RunPipelineResult(pipeline="beta", success=true, steps=1)'
    steps = result.step_results()
    assert list(steps) == ["answer"]
    step = steps["answer"]
    assert isinstance(step, StepResult)
    assert (step.step_id, step.agent_name, step.output, step.success) == \
        ("answer", "assistant", "answer from stand-in", True)
    assert step.iterations >= 1
    assert repr(step) == f'StepResult(step_id="answer", success=true, iterations={step.iterations})'
    again = result.step_results()["answer"]
    assert again is not step and again.output == step.output
    assert result.step("missing") is None
    with pytest.raises(TypeError, match=r"^argument 'step_id': 'int' object cannot be converted to 'PyString'$"):
        result.step(3)
    with pytest.raises(AttributeError):
        result.success = False
    assert rt.run_pipeline("beta", None).success is True


def test_run_pipeline_errors(project):
    rt = Runtime.for_project(str(project), approval="none")
    with pytest.raises(RuntimeError, match=r"^pipeline run failed: pipeline 'nope' not found\. Available: "):
        rt.run_pipeline("nope")
    with pytest.raises(TypeError, match=r"^argument 'inputs': 'int' object cannot be converted to 'PyString'$"):
        rt.run_pipeline("beta", {"topic": 3})
    with pytest.raises(TypeError, match=r"^argument 'inputs': 'list' object cannot be converted to 'PyDict'$"):
        rt.run_pipeline("beta", [("topic", "x")])
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'foo'"):
        rt.run_pipeline("beta", foo=1)
    with pytest.raises(RuntimeError, match=r"^pipeline run failed: \[answer\] LLM call failed: "):
        rt.run_pipeline("beta", {"topic": "PLEASE FAIL"})


def test_failing_step_fails_the_run_without_raising(project):
    (project / "pipelines" / "broken.yml").write_text(
        "name: broken\nsteps:\n  - id: read\n    tool: read_file\n    args:\n      path: missing/none.txt\n")
    rt = Runtime.for_project(str(project), approval="none")
    failed = rt.run_pipeline("broken")
    assert failed.success is False
    step = failed.step("read")
    assert (step.success, step.agent_name) == (False, "tool:read_file")
    assert repr(failed) == 'RunPipelineResult(pipeline="broken", success=false, steps=1)'

