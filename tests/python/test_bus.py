"""The EventBus and Subscription classes."""

import math
import threading
import time
import uuid

import pytest
from conftest import response, text_of

from _velk_core import Event, EventBus, EventStore, Subscription


def ev(stream="s", text="hi", correlation=None):
    e = Event(stream, response(text), "py")
    if correlation:
        e.with_correlation(correlation)
    return e


@pytest.fixture
def bus(store):
    return EventBus(store)


def test_publish_stores_and_delivers_with_the_assigned_sequence(store, bus):
    store.append(ev("s", "earlier"))
    sub = bus.subscribe()
    e = ev("s", "now")
    assert bus.publish(e) is None
    assert e.sequence == 0
    got = sub.recv(1)
    assert (got.id, got.sequence, got.kind) == (e.id, 2, e.kind)
    assert [x.id for x in store.read_stream("s", 2)] == [e.id]
    assert sub.try_recv() is None


def test_publishing_one_event_twice_fails_and_delivers_once(bus):
    sub = bus.subscribe()
    e = ev()
    bus.publish(e)
    with pytest.raises(RuntimeError, match="^connection error: "):
        bus.publish(e)
    assert sub.recv(0).id == e.id
    assert sub.try_recv() is None


def test_published_events_form_intact_chains(store, bus):
    events = [ev("run", str(i)) for i in range(10)] + [ev("other", "x")]
    for e in events:
        bus.publish(e)
    assert store.verify_chain("run") == 10 and store.verify_chain("other") == 1
    assert [(e.id, e.sequence) for e in store.read_stream("run", 0)] == [(e.id, i + 1) for i, e in
                                                                          enumerate(events[:10])]


def test_a_subscription_sees_only_later_events(bus):
    bus.publish(ev(text="before"))
    sub = bus.subscribe()
    assert sub.recv(0) is None
    bus.publish(ev(text="after"))
    assert text_of(sub.recv(0)) == "after"


def test_correlation_subscription(bus):
    wanted, other = str(uuid.uuid4()), str(uuid.uuid4())
    sub = bus.subscribe_correlation(wanted.upper())
    everything = bus.subscribe()
    bus.publish(ev(text="none"))
    bus.publish(ev(text="other", correlation=other))
    for i in range(5):
        bus.publish(ev(text=str(i), correlation=wanted))
    got = []
    while (e := sub.try_recv()) is not None:
        got.append(e)
    assert [text_of(e) for e in got] == ["0", "1", "2", "3"]
    assert {e.correlation_id for e in got} == {wanted}
    assert sum(1 for _ in iter(everything.try_recv, None)) == 7


def test_unread_subscription_loses_the_overflow_without_blocking(bus):
    sub = bus.subscribe()
    events = [ev(text=str(i)) for i in range(300)]
    for e in events:
        bus.publish(e)
    got = list(iter(sub.try_recv, None))
    assert [e.id for e in got] == [e.id for e in events[:256]]
    assert [e.sequence for e in got] == list(range(1, 257))


def test_two_buses_over_one_store_share_only_the_store(store):
    a, b = EventBus(store), EventBus(store)
    sub_a, sub_b = a.subscribe(), b.subscribe()
    a.publish(ev("s", "a"))
    b.publish(ev("s", "b"))
    assert [text_of(e) for e in iter(sub_a.try_recv, None)] == ["a"]
    assert [text_of(e) for e in iter(sub_b.try_recv, None)] == ["b"]
    assert store.verify_chain("s") == 2


def test_received_events_are_copies(store, bus):
    one, two = bus.subscribe(), bus.subscribe()
    bus.publish(ev())
    mine = one.recv(0)
    mine.with_correlation(str(uuid.uuid4()))
    assert two.recv(0).correlation_id is None
    assert store.read_stream("s", 0)[0].correlation_id is None


@pytest.mark.parametrize("call,error,message", [
    (lambda b: EventBus("store"), TypeError, "argument 'store': 'str' object cannot be converted to 'EventStore'"),
    (lambda b: b.publish({"type": "x"}), TypeError, "argument 'event': 'dict' object cannot be converted to 'Event'"),
    (lambda b: b.subscribe_correlation(5), TypeError,
     "argument 'correlation_id': 'int' object cannot be converted to 'PyString'"),
    (lambda b: b.subscribe_correlation("nope"), ValueError, "Invalid UUID: "),
    (lambda b: b.subscribe(1), TypeError, "EventBus.subscribe() takes 0 positional arguments but 1 was given"),
    (lambda b: Subscription(), TypeError, "No constructor defined for Subscription"),
])
def test_errors(bus, call, error, message):
    with pytest.raises(error) as info:
        call(bus)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


def test_reprs_and_iteration_protocol(bus):
    sub = bus.subscribe()
    assert repr(bus) == "EventBus()" and repr(sub) == "Subscription()"
    assert iter(sub) is sub
    assert EventBus.publish.__text_signature__ == "($self, event)"
    assert Subscription.recv.__text_signature__ == "($self, timeout_secs=None)"


@pytest.mark.parametrize("timeout,error,message", [
    (-1, ValueError, "cannot convert float seconds to Duration: value is negative"),
    (-math.inf, ValueError, "cannot convert float seconds to Duration: value is negative"),
    (math.nan, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (math.inf, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (1e30, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (2.0**64, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ("1", TypeError, "argument 'timeout_secs': must be real number, not str"),
])
def test_recv_timeout_errors(bus, timeout, error, message):
    sub = bus.subscribe()
    bus.publish(ev())
    with pytest.raises(error) as info:
        sub.recv(timeout_secs=timeout)
    assert str(info.value) == message
    assert sub.try_recv() is not None  # nothing was taken


def test_recv_time_limits(bus):
    sub = bus.subscribe()
    start = time.monotonic()
    assert sub.recv(0.05) is None
    # At least the limit; the upper bound only catches a limit taken in a wrong
    # unit (0.05 as 50 s), with room for a loaded machine.
    assert 0.04 <= time.monotonic() - start < 30
    assert sub.recv(-0.0) is None and sub.recv(0) is None
    bus.publish(ev())
    assert sub.recv(0) is not None
    bus.publish(ev())
    assert sub.recv(True) is not None  # a bool is a number of seconds
    bus.publish(ev())
    assert sub.recv(2.0**63) is not None  # a limit beyond the clock's range is accepted


def test_a_dropped_bus_closes_its_subscriptions(store):
    bus = EventBus(store)
    sub = bus.subscribe()
    bus.publish(ev(text="a"))
    bus.publish(ev(text="b"))
    del bus
    assert text_of(sub.recv()) == "a"
    assert [text_of(e) for e in sub] == ["b"]
    assert sub.recv() is None and sub.try_recv() is None
    assert list(sub) == []
    temporary = EventBus(store).subscribe()  # the bus is gone at the end of this line
    assert temporary.recv() is None


def test_receivers_and_publisher_all_progress_without_the_gil(bus):
    subs = [bus.subscribe(), bus.subscribe()]
    received = [[], []]

    def receive(i):
        for _ in range(3):
            received[i].append(subs[i].recv(10))

    receivers = [threading.Thread(target=receive, args=(i,)) for i in range(2)]
    for t in receivers:
        t.start()
    time.sleep(0.1)  # both are waiting in recv now
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(i) or time.sleep(0.001) for i in range(30)])
    ticker.start()
    ticker.join(5)
    assert len(ticks) == 30 and all(t.is_alive() for t in receivers)

    published = [ev(text=str(i)) for i in range(3)]
    publisher = threading.Thread(target=lambda: [bus.publish(e) for e in published])
    publisher.start()
    publisher.join(10)
    for t in receivers:
        t.join(10)
    assert not publisher.is_alive()
    for got in received:
        assert [e.id for e in got] == [e.id for e in published]


def test_one_event_goes_to_one_of_two_waiting_receivers(bus):
    sub = bus.subscribe()
    results = []
    threads = [threading.Thread(target=lambda: results.append(sub.recv(1.5))) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.1)
    bus.publish(ev())
    for t in threads:
        t.join(10)
    assert sorted(r is None for r in results) == [False, True]


def test_subscription_from_a_store_of_the_same_file(db_path):
    # Each EventStore opens its own connection; the bus of one does not see the
    # appends made through the other, but the store holds both chains intact.
    bus = EventBus(EventStore(db_path))
    sub = bus.subscribe()
    EventStore(db_path).append(ev("s", "direct"))
    bus.publish(ev("s", "bus"))
    assert [e.sequence for e in iter(sub.try_recv, None)] == [2]
    assert EventStore(db_path).verify_chain("s") == 2
