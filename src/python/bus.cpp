// The EventBus and Subscription classes.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "python/bus.hpp"
#include "python/classes.hpp"
#include "python/docs.hpp"
#include "python/event.hpp"
#include "python/store.hpp"

namespace velk::python {

namespace {

using events::EventBusPtr;
using events::SharedEvent;

// The receiving side of one subscription behind a lock: one receiving call at
// a time works on the queue.
struct Receiver {
  // Timed, so that a thread waiting for its turn can give up when its slice ends and try again in
  // the next one.
  std::timed_mutex mu;  // guards sub
  events::Subscription sub;
  explicit Receiver(events::Subscription s) : sub(std::move(s)) {}
};
using ReceiverPtr = std::shared_ptr<Receiver>;

constexpr const char* kBusClass = "EventBus";
constexpr const char* kSubClass = "Subscription";
constexpr const char* kNegativeTimeout = "cannot convert float seconds to Duration: value is negative";
constexpr const char* kTimeoutTooBig = "cannot convert float seconds to Duration: value is either too big or NaN";
// Used as the wait limit when now + limit is beyond the clock's range.
constexpr std::chrono::seconds kFarDeadline{946080000};

// Filled by event_bus_type() on its first successful call. A failed attempt leaves it null, so the
// next call tries again.
PyTypeObject* g_bus_type = nullptr;
PyTypeObject* g_sub_type = nullptr;

// The receiver sits behind a shared pointer so that a receiving call can hold a reference of its
// own while it waits without the GIL.
PyObject* wrap_subscription(events::Subscription sub) {
  return make_instance(subscription_type(), std::make_shared<Receiver>(std::move(sub)));
}

// ---------------------------------------------------------------------------
// EventBus

// Binds, checks and borrows `self`, then runs `body` with the bus handle.
template <class F>
PyObject* bus_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const FunctionDesc& desc, F body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, event_bus_type(), kBusClass)) return nullptr;
    // One slot is enough because the descriptions passed to this helper have at most one
    // parameter. A method with two would need a larger array here.
    PyObject* bound[1];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    if (!check_made_here<EventBusPtr>(self, kBusClass)) return nullptr;
    Borrow b = borrow_instance<EventBusPtr>(self, Borrow::Shared);
    if (!b.ok()) return nullptr;
    // The handle is copied out, so `body` has a bus reference of its own. The shared borrow `b`
    // also lasts until `body` has returned.
    EventBusPtr bus = as_instance<EventBusPtr>(self)->value();
    return body(bound, std::move(bus));
  });
}

PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"EventBus.publish()", {{"event"}}};
  return bus_method(self, args, nargs, kwnames, desc, [](PyObject** bound, EventBusPtr bus) -> PyObject* {
    // The bus gets a copy, made while the GIL is held. The inner block ends the borrow of the
    // event before the wait begins, so other threads can use or change the caller's Event object
    // while the store works.
    std::optional<events::Event> copy;
    {
      auto event = arg_event(bound[0], "event", Borrow::Shared);
      if (!event) return nullptr;
      copy = event->event->clone();
    }
    auto result = block_on_store_without_gil([&] { return bus->publish(std::move(*copy)); });
    // Two layers of failure: an empty outer result means that the wait itself failed and the
    // Python error is already set, while an error inside it comes from the bus and is raised here
    // as RuntimeError.
    if (!result) return nullptr;
    if (!*result) return raise(PyExc_RuntimeError, result->error().message());
    Py_RETURN_NONE;
  });
}

PyObject* subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"EventBus.subscribe()", {}};
  return bus_method(self, args, nargs, kwnames, desc, [](PyObject**, EventBusPtr bus) -> PyObject* {
    // Only the wait can fail here, so there is a single layer to check, unlike in publish().
    auto sub = block_on_store_without_gil([&] { return bus->subscribe(); });
    if (!sub) return nullptr;
    return wrap_subscription(std::move(*sub));
  });
}

PyObject* subscribe_correlation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"EventBus.subscribe_correlation()", {{"correlation_id"}}};
  return bus_method(self, args, nargs, kwnames, desc, [](PyObject** bound, EventBusPtr bus) -> PyObject* {
    auto text = arg_str(bound[0], "correlation_id");
    if (!text) return nullptr;
    // The text is parsed before the bus is asked for anything, so a malformed ID raises ValueError
    // and leaves no subscription behind.
    auto id = core::Uuid::parse(*text);
    if (!id) {
      return raise(PyExc_ValueError, fmt::format("Invalid UUID: {}{}", core::kUuidParseFailedPrefix, id.error()));
    }
    auto sub = block_on_store_without_gil([&] { return bus->subscribe_correlation(*id); });
    if (!sub) return nullptr;
    return wrap_subscription(std::move(*sub));
  });
}

// Each docstring opens with a signature and a "--" line, which CPython splits off as the method's
// text signature. The null entry ends the table.
PyMethodDef g_bus_methods[] = {
    {"publish", as_cfunction(&publish), METH_FASTCALL | METH_KEYWORDS,
     "publish($self, event)\n--\n\nPublish an event to the bus. Persists to store first, then delivers to "
     "subscribers."},
    {"subscribe", as_cfunction(&subscribe), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self)\n--\n\nSubscribe to all events. Returns a Subscription."},
    {"subscribe_correlation", as_cfunction(&subscribe_correlation), METH_FASTCALL | METH_KEYWORDS,
     "subscribe_correlation($self, correlation_id)\n--\n\nSubscribe to events matching a specific correlation ID."},
    {nullptr, nullptr, 0, nullptr},
};

// A constructor gets its arguments as a tuple and a dict, hence bind_tuple instead of bind_fast.
// `type` is the class Python was asked to make, and it is handed on in place of event_bus_type().
PyObject* bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"EventBus.__new__()", {{"store"}}};
    PyObject* bound[1];
    if (!bind_tuple(desc, args, kwargs, bound)) return nullptr;
    auto store = arg_store(bound[0], "store");
    if (!store) return nullptr;
    return make_instance(type, events::EventBus::create(std::move(*store)));
  });
}

PyObject* bus_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, event_bus_type(), kBusClass)) return nullptr;
    return new_str("EventBus()");
  });
}

// ---------------------------------------------------------------------------
// Subscription

// What one receiving call got: an event, or nothing (time-out, or the end).
struct Received {
  std::optional<events::Event> event;
  bool ended = false;
};

using Clock = std::chrono::steady_clock;

// Takes the receiver's lock within one slice of a wait; false when the slice
// ended first.
bool lock_within(std::unique_lock<std::timed_mutex>& lock, Clock::time_point slice_end) {
  // Ownership is tested first because a later slice may come here with the lock already held, and
  // try_lock_until on an owned unique_lock throws std::system_error.
  return lock.owns_lock() || lock.try_lock_until(slice_end);
}

// Waits with the GIL released, in slices so that Ctrl-C raises
// KeyboardInterrupt while nothing arrives; `limit` none waits without limit.
// The limit is counted from the moment the lock was taken.
std::optional<Received> receive(const ReceiverPtr& rx, std::optional<double> limit) {
  // Declared outside the polled function, so that the lock, once taken, stays held over all later
  // slices until this call returns. Other receiving calls on the same subscription wait their turn
  // meanwhile.
  std::unique_lock lock(rx->mu, std::defer_lock);
  // Empty until the lock is held. With a limit of 2 seconds and 5 seconds spent waiting for
  // another thread's call, this call may still wait 2 seconds for an event.
  std::optional<Clock::time_point> deadline;
  // An empty result from the function asks for another slice, and a Received ends the wait. An
  // empty result of receive() itself means that a Python error is set.
  return poll_without_gil([&]() -> std::optional<Received> {
    auto slice_end = Clock::now() + kSignalCheckInterval;
    if (!lock_within(lock, slice_end)) return std::nullopt;
    if (limit && !deadline) {
      auto now = Clock::now();
      // The far deadline is set first and replaced only by a shorter limit. Converting a limit
      // such as 1e18 seconds to the clock's integer duration would overflow.
      deadline = now + kFarDeadline;
      if (*limit < static_cast<double>(kFarDeadline.count())) {
        deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limit));
      }
      // Looks at the queue once before any timed wait. With a limit of 0 the deadline is already
      // reached at this point, and an event that is waiting must still be returned.
      if (auto ev = rx->sub.try_recv()) return Received{(*ev)->clone(), false};
    }
    // Waits to whichever comes first, the end of the slice or the deadline. With 30 ms of the
    // limit left and a longer slice, the wait stops after 30 ms.
    auto r = rx->sub.recv(deadline ? std::min(*deadline, slice_end) : slice_end);
    // The queue hands out events through a pointer. The clone gives the Python object an event of
    // its own, which with_correlation() can change without touching the queued one.
    if (r.status == core::RecvStatus::Value) return Received{(*r.value)->clone(), false};
    if (r.status == core::RecvStatus::Closed) return Received{std::nullopt, true};
    // Tested only after the receive status, so an event that arrives just as the limit runs out is
    // returned and not dropped.
    if (deadline && Clock::now() >= *deadline) return Received{std::nullopt, false};
    return std::nullopt;
  });
}

// Does for a subscription what bus_method does for a bus. The borrow is a shared one, so several
// threads may be inside receiving calls on one object; the receiver's lock puts them in order. The
// local `rx` keeps the receiver alive while `body` waits.
template <class F>
PyObject* sub_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const FunctionDesc& desc, F body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, subscription_type(), kSubClass)) return nullptr;
    PyObject* bound[1];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    if (!check_made_here<ReceiverPtr>(self, kSubClass)) return nullptr;
    Borrow b = borrow_instance<ReceiverPtr>(self, Borrow::Shared);
    if (!b.ok()) return nullptr;
    ReceiverPtr rx = as_instance<ReceiverPtr>(self)->value();
    return body(bound, rx);
  });
}

PyObject* event_or_none(std::optional<events::Event> event) {
  if (!event) Py_RETURN_NONE;
  return wrap_event(std::move(*event));
}

PyObject* recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"Subscription.recv()", {{"timeout_secs", false}}};
  return sub_method(self, args, nargs, kwnames, desc, [](PyObject** bound, const ReceiverPtr& rx) -> PyObject* {
    std::optional<double> limit;
    // An argument left out and an explicit None both mean waiting without limit.
    if (bound[0] && bound[0] != Py_None) {
      limit = arg_f64(bound[0], "timeout_secs");
      if (!limit) return nullptr;
      double v = *limit;
      // Infinity is refused by its sign: minus infinity gets the negative message here, plus
      // infinity the too-big one below. NaN is kept out of this test so that it gets the second
      // message.
      if (!std::isnan(v) && v < 0) return raise(PyExc_ValueError, kNegativeTimeout);
      if (std::isnan(v) || v >= 18446744073709551616.0) return raise(PyExc_ValueError, kTimeoutTooBig);
      if (v == 0) limit = 0.0;  // negative zero counts as zero
    }
    auto got = receive(rx, limit);
    if (!got) return nullptr;
    // A time-out and a closed bus both leave the event empty, so the caller sees None for either.
    return event_or_none(std::move(got->event));
  });
}

// Waits for no event, only for its turn at the receiver's lock, and that in slices with the GIL
// released.
PyObject* try_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"Subscription.try_recv()", {}};
  return sub_method(self, args, nargs, kwnames, desc, [](PyObject**, const ReceiverPtr& rx) -> PyObject* {
    std::unique_lock lock(rx->mu, std::defer_lock);
    // The outer optional tells the poll whether it is done, the inner one whether there was an
    // event.
    auto got = poll_without_gil([&]() -> std::optional<std::optional<events::Event>> {
      if (!lock_within(lock, Clock::now() + kSignalCheckInterval)) return std::nullopt;
      auto ev = rx->sub.try_recv();
      // The empty inner optional is spelled out because a plain std::nullopt would make the outer
      // one empty, and the poll would go round again instead of returning None.
      if (!ev) return std::optional<events::Event>{};
      return std::optional<events::Event>{(*ev)->clone()};
    });
    if (!got) return nullptr;
    return event_or_none(std::move(*got));
  });
}

// A subscription is its own iterator. The caller owns the returned reference, hence the increment.
PyObject* sub_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// The iterator slot receives no arguments to bind, so the checks of sub_method are repeated here
// without that step.
PyObject* sub_next(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, subscription_type(), kSubClass)) return nullptr;
    if (!check_made_here<ReceiverPtr>(self, kSubClass)) return nullptr;
    Borrow b = borrow_instance<ReceiverPtr>(self, Borrow::Shared);
    if (!b.ok()) return nullptr;
    ReceiverPtr rx = as_instance<ReceiverPtr>(self)->value();
    // Without a limit there is no time-out, so an empty event can only mean that the subscription
    // is closed.
    auto got = receive(rx, std::nullopt);
    if (!got) return nullptr;
    if (!got->event) return nullptr;  // no error set: the iteration ends
    return wrap_event(std::move(*got->event));
  });
}

PyObject* sub_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, subscription_type(), kSubClass)) return nullptr;
    return new_str("Subscription()");
  });
}

PyMethodDef g_sub_methods[] = {
    {"recv", as_cfunction(&recv), METH_FASTCALL | METH_KEYWORDS,
     "recv($self, timeout_secs=None)\n--\n\nReceive the next event, blocking until one is available.\n\nArgs:\n"
     "    timeout_secs: Optional timeout in seconds. Returns None on timeout.\n\nReturns None if the bus is closed "
     "or timeout expires."},
    {"try_recv", as_cfunction(&try_recv), METH_FASTCALL | METH_KEYWORDS,
     "try_recv($self)\n--\n\nTry to receive an event without blocking. Returns None if no event is ready."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The payload type named in the deallocator and in the size must be the one the methods read
// through as_instance, here EventBusPtr. Change them together.
PyTypeObject* event_bus_type() {
  return type_once(g_bus_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kEventBusDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&bus_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_process_bound<EventBusPtr>)},
        {Py_tp_repr, reinterpret_cast<void*>(&bus_repr)},
        {Py_tp_methods, g_bus_methods},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.EventBus", sizeof(Instance<EventBusPtr>), slots);
  });
}

// Python code can't construct this type; its instances come from wrap_subscription(), which the
// two subscribe methods of the bus call.
PyTypeObject* subscription_type() {
  return type_once(g_sub_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kSubscriptionDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_process_bound<ReceiverPtr>)},
        {Py_tp_repr, reinterpret_cast<void*>(&sub_repr)},
        {Py_tp_iter, reinterpret_cast<void*>(&sub_iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(&sub_next)},
        {Py_tp_methods, g_sub_methods},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.Subscription", sizeof(Instance<ReceiverPtr>), slots);
  });
}

PyObject* wrap_bus(events::EventBusPtr bus) { return make_instance(event_bus_type(), std::move(bus)); }

}  // namespace velk::python
