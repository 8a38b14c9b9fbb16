"""Outputs that deliver more slowly than events arrive: every event an output
admits ends with exactly one record (`OutboundDispatched` or `OutboundFailed`),
checked from the store afterwards, for `velk serve` under a burst of webhook
requests and for a `velk run` whose file_read connector publishes hundreds of
lines at once. Receivers are stand-ins on 127.0.0.1 that take their time."""

import collections
import json
import pathlib
import sys
import textwrap
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from llm_stand_in import LlmStandIn, write_project  # noqa: E402
from test_cli_serve import PIPELINE, Serve, clean_env, listening_port, of_kind, wait_until  # noqa: E402
from test_connectors_io import ONE_STEP, Peer, answer, events_of, held_until, payload, run_velk  # noqa: E402


def slow_receiver(seconds):
    """A peer that answers 200 to each POST after `seconds`."""
    def handle(h):
        time.sleep(seconds)
        answer(h, 200, "{}")
    return Peer(handle)


def records_by_trigger(events, sink):
    """(stream, correlation, triggered_by) -> the outcomes the output `sink` recorded for it."""
    found = collections.defaultdict(list)
    for e in events:
        if e.kind_tag not in ("outbound_dispatched", "outbound_failed"):
            continue
        data = payload(e)
        if data["sink"] != sink:
            continue
        found[(e.stream_id, e.correlation_id, data["triggered_by"])].append(data.get("status", data.get("reason")))
    return found


def test_serve_records_every_answer_for_a_slow_receiver_under_a_burst_of_requests(tmp_path):
    receiver = slow_receiver(0.1)
    extra = textwrap.dedent(f"""\
        connectors:
          - type: http_inbound
            name: hook
            port: 0
            path: /hook
            auth: {{type: none}}
            extract: {{stream_id: $.chat, content: $.text}}
            pipeline: main
        outputs:
          - type: http_post
            name: answers
            url: {receiver.url}/in
            on: [ResponseReady]
            body_template: "{{{{ event.stream_id }}}}"
        """)
    requests = 60

    def post(port, n):
        request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", method="POST",
                                         data=json.dumps({"chat": f"chat-{n}", "text": f"q{n}"}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.status

    try:
        with LlmStandIn(lambda body: "the answer") as llm:
            write_project(tmp_path, llm.base_url, {"main": PIPELINE}, extra=extra)
            with Serve(tmp_path, env=clean_env()) as serve:
                serve.ready()
                port = listening_port(serve.proc.pid)
                with ThreadPoolExecutor(8) as pool:
                    statuses = list(pool.map(lambda n: post(port, n), range(requests)))
                assert all(200 <= s < 300 for s in statuses), statuses
                wait_until(lambda: len(of_kind(tmp_path, "PipelineCompleted")) == requests, "every run's end")
                wait_until(lambda: len(records_by_trigger(events_of(tmp_path), "answers")) == requests,
                           "a record of every answer")
                serve.interrupt()
                status, _, err = serve.finish()
    finally:
        receiver.close()
    assert status == 0, err

    stored = events_of(tmp_path)
    answers = [e for e in stored if e.kind_tag == "response_ready"]
    assert len(answers) == requests
    records = records_by_trigger(stored, "answers")
    assert {key: outcomes for key, outcomes in records.items()} == {
        (e.stream_id, e.correlation_id, "response_ready"): [200] for e in answers}
    assert sorted(body.decode() for _, _, _, body in receiver.requests) == sorted(e.stream_id for e in answers)


def test_a_burst_of_lines_is_recorded_line_by_line_by_a_slow_output(tmp_path):
    lines = [f"line {n}" for n in range(400)]
    (tmp_path / "in.txt").write_text("\n".join(lines) + "\n")
    receiver = slow_receiver(0.01)
    extra = textwrap.dedent(f"""\
        connectors:
          - type: file_read
            name: inbox
            path: in.txt
            mode: lines
        outputs:
          - type: http_post
            name: post
            url: {receiver.url}/in
            on: [UserMessageReceived]
            body_template: "{{{{ event.content }}}}"
        """)

    def recorded():
        return sum(len(v) for v in records_by_trigger(events_of(tmp_path), "post").values())

    # The run stays open until every line has a record, so no record is a
    # shut-down's "cancelled".
    hold = held_until(lambda: recorded() >= len(lines), limit=60)
    try:
        with LlmStandIn(hold) as llm:
            write_project(tmp_path, llm.base_url, {"wait": ONE_STEP}, extra=extra)
            code, _, err, _ = run_velk(tmp_path, hold=hold)
    finally:
        receiver.close()
    assert code == 0, err

    stored = events_of(tmp_path)
    messages = [e for e in stored if e.kind_tag == "user_message_received"]
    assert [payload(e)["content"]["User"] for e in messages] == lines
    records = records_by_trigger(stored, "post")
    assert dict(records) == {(e.stream_id, e.correlation_id, "user_message_received"): [200] for e in messages}
    assert sorted(body.decode() for _, _, _, body in receiver.requests) == sorted(lines)
