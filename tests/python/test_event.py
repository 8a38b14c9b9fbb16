"""The Event class: construction, properties, ids, JSON text."""

import enum
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import user_message, workflow_completed

from _velk_core import Event

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def test_new_event():
    e = Event("s1", user_message(), "py")
    assert e.kind_tag == "user_message_received"
    assert e.kind == {"type": "UserMessageReceived", "data": {"content": {"User": "hello"}, "connector": "py"}}
    assert list(e.kind) == ["type", "data"]
    assert (e.stream_id, e.source, e.sequence, e.correlation_id, e.causation_id) == ("s1", "py", 0, None, None)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", e.id)
    assert Event("s1", user_message(), "py").id != e.id
    assert repr(e) == "Event(stream_id='s1', kind='user_message_received', seq=0, source='py')"
    assert e != Event.from_json(e.to_json())


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((1, {}, "py"), {}, TypeError, "argument 'stream_id': 'int' object cannot be converted to 'PyString'"),
    (("s", [], "py"), {}, TypeError, "argument 'kind': 'list' object cannot be converted to 'PyDict'"),
    (("s", None, "py"), {}, TypeError, "argument 'kind': 'NoneType' object cannot be converted to 'PyDict'"),
    (("s", workflow_completed()), {}, TypeError, "Event.__new__() missing 1 required positional argument: 'source'"),
    (("s",), {"kind": workflow_completed(), "source": "py", "x": 1}, TypeError,
     "Event.__new__() got an unexpected keyword argument 'x'"),
    (("s", {"type": "user_message_received", "data": {}}, "py"), {}, ValueError, "Invalid event kind: "),
    (("s", {"type": "WorkflowCompleted"}, "py"), {}, ValueError, "Invalid event kind: "),
    (("s", {"type": "WorkflowCompleted", "data": {"success": "yes"}}, "py"), {}, ValueError,
     "Invalid event kind: "),
    (("s", {"type": "WorkflowCompleted", "data": {"x": object()}}, "py"), {}, TypeError,
     "Object of type object is not JSON serializable"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Event(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    if message.startswith("argument "):
        assert type(info.value.__cause__) is TypeError


def test_kind_subclass_of_dict_is_accepted_and_kind_is_a_fresh_copy():
    class Kind(dict):
        pass

    e = Event("s", Kind(workflow_completed()), "py")
    first = e.kind
    first["data"]["success"] = False
    assert e.kind == workflow_completed()
    assert e.kind is not e.kind


def test_properties_are_read_only():
    e = Event("s", workflow_completed(), "py")
    for name in ["id", "stream_id", "sequence", "timestamp", "source", "kind", "kind_tag", "correlation_id"]:
        with pytest.raises(AttributeError):
            setattr(e, name, "x")
    assert Event.sequence.__doc__ == "Sequence number within the stream (assigned by EventStore on append)."
    assert Event.to_json.__text_signature__ == "($self)"
    assert Event.from_json.__text_signature__ == "(json)"


@pytest.mark.parametrize("given", [
    UUID, UUID.upper(), "{" + UUID + "}", "urn:uuid:" + UUID, UUID.replace("-", ""), UUID.replace("-", "").upper(),
])
def test_ids_accept_every_uuid_form(given):
    e = Event("s", workflow_completed(), "py")
    assert e.with_correlation(given) is None
    assert e.with_causation(id=given) is None
    assert e.correlation_id == UUID and e.causation_id == UUID


@pytest.mark.parametrize("bad", ["", "not-a-uuid", UUID + "0", "URN:UUID:" + UUID, UUID[:-1] + "g"])
def test_rejected_id_keeps_the_previous_one(bad):
    e = Event("s", workflow_completed(), "py")
    e.with_correlation(UUID)
    with pytest.raises(ValueError, match="^Invalid UUID: "):
        e.with_correlation(bad)
    assert e.correlation_id == UUID
    with pytest.raises(TypeError, match="^argument 'id': 'int' object cannot be converted to 'PyString'$"):
        e.with_causation(5)
    assert e.causation_id is None


def test_json_round_trip_keeps_every_field():
    e = Event("s1", user_message("héllo \"quoted\""), "py")
    e.with_correlation(UUID)
    text = e.to_json()
    doc = json.loads(text)
    assert list(doc) == ["id", "stream_id", "sequence", "timestamp", "kind", "correlation_id", "causation_id",
                         "source"]
    assert doc["causation_id"] is None and doc["correlation_id"] == UUID
    back = Event.from_json(text)
    for name in ["id", "stream_id", "sequence", "timestamp", "kind", "correlation_id", "causation_id", "source"]:
        assert getattr(back, name) == getattr(e, name), name
    assert e.timestamp.endswith("+00:00") and doc["timestamp"].endswith("Z")
    assert e.timestamp[:-6] == doc["timestamp"][:-1]


def test_from_json_takes_the_text_as_it_is():
    text = json.dumps({"id": UUID, "stream_id": "s", "sequence": 18446744073709551615,
                       "timestamp": "2024-01-02T03:04:05.120Z", "kind": workflow_completed(False),
                       "source": "x"})
    e = Event.from_json(text)
    assert (e.id, e.sequence, e.timestamp) == (UUID, 2**64 - 1, "2024-01-02T03:04:05.120+00:00")
    assert e.correlation_id is None


@pytest.mark.parametrize("text", ["", "{}", "[1]", "null", '{"id": 1}', "{} x"])
def test_from_json_refuses_what_is_not_an_event(text):
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        Event.from_json(text)


def test_trailing_text_after_an_event_is_refused():
    text = Event("s", workflow_completed(), "py").to_json()
    Event.from_json(text + " \n")
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        Event.from_json(text + " x")


def test_methods_check_their_instance():
    with pytest.raises(TypeError):
        Event.to_json(5)
    with pytest.raises(TypeError):
        Event.sequence.__get__(5)


class _Text(str):
    pass


class _Number(enum.IntEnum):
    THREE = 3


FIXTURE_KINDS = [
    json.loads(line)["kind"]
    for line in (Path(__file__).resolve().parents[1] / "fixtures" / "stores" / "all_kinds.jsonl")
    .read_text(encoding="utf-8").splitlines()
]


def _ordered(value):
    """The value as text that keeps member order at every level."""
    return json.dumps(value, ensure_ascii=False)


@pytest.mark.parametrize("kind", FIXTURE_KINDS, ids=[k["type"] for k in FIXTURE_KINDS])
def test_kinds_convert_both_ways_as_their_json_text_does(kind):
    # Built from the dict, read back through `kind`: the same value, members
    # in the order json.loads gives for the event's own JSON text.
    e = Event("s", kind, "py")
    from_text = json.loads(e.to_json())["kind"]
    assert _ordered(e.kind) == _ordered(from_text)
    assert e.kind == kind
    # Members in another order, "data" first, read the same.
    turned = {"data": dict(reversed(list(kind["data"].items()))), "type": kind["type"]}
    assert Event("s", turned, "py").to_json().split('"kind":')[1] == e.to_json().split('"kind":')[1]


@pytest.mark.parametrize("kind,expected", [
    # Values json.dumps turns into other JSON values still read as before.
    ({"type": "PipelineRequested", "data": {"pipeline": "p", "inputs": {1: "x"}}},
     {"pipeline": "p", "inputs": {"1": "x"}}),
    ({"type": "ContextCompacted", "data": {"replaces_seq_range": (1, 2), "summary": "s", "bytes_saved": -5}},
     {"replaces_seq_range": [1, 2], "summary": "s", "bytes_saved": -5}),
    ({"type": "MemoryDeleted", "data": {"key": "k", "previous_value_seq": 2**64 - 1, "extra": [1.5, None]}},
     {"key": "k", "previous_value_seq": 2**64 - 1}),
    ({"type": "ToolCallCompleted", "data": {"call_id": "c", "result_preview": "p", "is_error": False,
                                            "duration_ms": 0}},
     {"call_id": "c", "result": "", "result_preview": "p", "is_error": False, "duration_ms": 0}),
    ({"type": "ResponseReady", "data": {"conversation_id": "\u00e9\u2603\U0001F600", "content": "a\x00b"}},
     {"conversation_id": "\u00e9\u2603\U0001F600", "content": "a\x00b"}),
    # Subclasses of int and str, and members that are no field.
    ({"type": "ToolCallCompleted", "data": {"call_id": _Text("c"), "result": "r", "result_preview": "p",
                                            "is_error": False, "duration_ms": _Number.THREE, "other": "x"}},
     {"call_id": "c", "result": "r", "result_preview": "p", "is_error": False, "duration_ms": 3}),
    ({"type": "ShellSessionStarted", "data": {"stream_id": "s", "pid": 2**32 - 1, "shell_path": "/bin/sh"}},
     {"stream_id": "s", "pid": 2**32 - 1, "shell_path": "/bin/sh"}),
])
def test_kind_values_that_json_text_changes(kind, expected):
    assert Event("s", kind, "py").kind["data"] == expected


@pytest.mark.parametrize("kind,message", [
    ({"type": "MemoryDeleted", "data": {"key": "k", "previous_value_seq": 2**64}}, "Invalid event kind: "),
    ({"type": "MemoryDeleted", "data": {"key": "k", "previous_value_seq": True}}, "Invalid event kind: invalid type"),
    ({"type": "MemoryDeleted", "data": {"key": "k", "previous_value_seq": 1.0}}, "Invalid event kind: invalid type"),
    ({"type": "ResponseReady", "data": {"conversation_id": "\ud800", "content": ""}}, "Invalid event kind: "),
    ({"type": "WorkflowCompleted", "data": {"success": True}, "x": 1j}, "Object of type complex"),
    ({"type": "ToolCallCompleted", "data": {"result_preview": "p", "is_error": False, "duration_ms": 0}},
     "Invalid event kind: missing field `call_id`"),
    ({"type": "ToolCallCompleted", "data": {"call_id": "c", "result": None, "result_preview": "p",
                                            "is_error": False, "duration_ms": 0}}, "Invalid event kind: invalid type"),
    ({"type": "ToolCallCompleted", "data": {"call_id": "c", "result_preview": "p", "is_error": 0,
                                            "duration_ms": 0}}, "Invalid event kind: invalid type"),
    ({"type": "ToolCallCompleted", "data": {"call_id": "c", "result_preview": "p", "is_error": False,
                                            "duration_ms": -1}}, "Invalid event kind: invalid value"),
    ({"type": "ShellSessionStarted", "data": {"stream_id": "s", "pid": 2**32, "shell_path": "/bin/sh"}},
     "Invalid event kind: invalid value"),
])
def test_values_the_direct_path_leaves_to_the_text_path_fail_as_before(kind, message):
    with pytest.raises((ValueError, TypeError)) as info:
        Event("s", kind, "py")
    assert str(info.value).startswith(message)


def test_a_key_that_compares_with_side_effects_is_never_asked():
    # The text path does not compare keys; neither may the faster ones.
    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            data.clear()
            raise RuntimeError("compared")

    data = {Key("call_id"): "c", "result_preview": "p", "is_error": False, "duration_ms": 1}
    e = Event("s", {"type": "ToolCallCompleted", "data": data}, "py")
    assert e.kind["data"]["call_id"] == "c"

HOSTILE_OUTER_DICT = textwrap.dedent("""
    from _velk_core import Event

    class Hostile:
        # Equal in hash to "data"; comparing it takes "type" out of the dict,
        # whose text then has no other holder.
        asked = False

        def __hash__(self):
            return hash("data")

        def __eq__(self, other):
            Hostile.asked = True
            del kind["type"]
            return True

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            Key.asked = True
            return str.__eq__(self, other)

    payload = {"key": "k", "value": "v", "previous_value_seq": None}
    kind = {"type": "".join(["Memory", "Written"]), Hostile(): payload}
    try:
        Event("s", kind, "py")
        print("made")
    except TypeError as e:
        print("TypeError:", e)
    print("asked" if Hostile.asked else "not asked")
    # A text subclass as the key goes the text way, which takes it as text.
    Key.asked = False
    made = Event("s", {"type": "MemoryWritten", Key("data"): payload}, "py")
    print(made.kind["data"]["key"], "asked" if Key.asked else "not asked")
""")


def test_outer_dict_keys_are_never_compared_even_under_the_debug_allocator():
    # The debug allocator overwrites freed memory, so a value read after its
    # last holder went shows as garbage instead of passing unnoticed.
    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", HOSTILE_OUTER_DICT], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "TypeError: keys must be str, int, float, bool or None, not Hostile",
        "not asked",
        "k not asked",
    ]
