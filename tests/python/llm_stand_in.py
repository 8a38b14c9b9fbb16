"""A stand-in OpenAI-compatible chat endpoint on 127.0.0.1 for command tests.

`reply(body)` gets each request's JSON body and returns either a text (the
assistant's answer), a dict (a whole assistant message, e.g. with tool_calls)
or an `HttpFailure` (that status with a plain body). A reply function may
block, e.g. on `LlmStandIn.release`, to hold its answer back.
"""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class HttpFailure:
    def __init__(self, status, body="stand-in failure"):
        self.status = status
        self.body = body


class LlmStandIn:
    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.arrived = threading.Event()
        # Set on exit, so that replies held back on it end with the server.
        self.release = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                outer.requests.append(body)
                outer.arrived.set()
                answer = outer.reply(body)
                if isinstance(answer, HttpFailure):
                    data = answer.body.encode()
                    self.send_response(answer.status)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                message = answer if isinstance(answer, dict) else {"role": "assistant", "content": answer}
                finish = "tool_calls" if message.get("tool_calls") else "stop"
                data = json.dumps({
                    "id": "cmpl-1", "object": "chat.completion", "model": body.get("model", "m"),
                    "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                    "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5},
                }).encode()
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up on a held reply

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def last_user_text(body):
    for m in reversed(body["messages"]):
        if m["role"] == "user":
            return m["content"] if isinstance(m["content"], str) else json.dumps(m["content"])
    return ""


def write_project(root, base_url, pipelines, agents=None, extra=""):
    """A project whose LLM is the stand-in; `pipelines` maps file names to YAML texts."""
    for d in ("agents", "pipelines", "tools", ".velk"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "project.yml").write_text(
        f"name: t\nllm:\n  provider: openai\n  model: m\n  base_url: {base_url}\n  api_key: k\n{extra}")
    agents = agents or {"assistant": "name: assistant\nsystem_prompt: You answer briefly.\n"}
    for name, text in agents.items():
        (root / "agents" / f"{name}.yml").write_text(text)
    for name, text in pipelines.items():
        (root / "pipelines" / f"{name}.yml").write_text(text)


def tool_call(call_id, name, arguments):
    """One entry of an assistant message's tool_calls."""
    return {"id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments)}}


def calls_then(calls, final="done"):
    """A reply function: the tool calls first, then `final` once tool results came back."""
    def reply(body):
        if any(m["role"] == "tool" for m in body["messages"]):
            return final
        return {"role": "assistant", "content": None, "tool_calls": calls}
    return reply


def events_of(root, kind=None):
    """Every event of the project's store as (stream_id, kind dict), optionally one kind only."""
    from _velk_core import EventStore
    store = EventStore(str(root / ".velk" / "events.db"))
    out = [(e.stream_id, e.kind) for e in store.read_all(0, 100000)]
    return [x for x in out if kind is None or x[1]["type"] == kind]
