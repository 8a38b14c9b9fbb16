// The Event class.
#include "python/event.hpp"

#include <fmt/format.h>

#include "core/timefmt.hpp"
#include "core/uuid.hpp"
#include "python/classes.hpp"
#include "python/docs.hpp"
#include "python/kind_convert.hpp"

namespace velk::python {

namespace {

using events::Event;
using Self = Instance<Event>;

constexpr const char* kClass = "Event";

// Set by event_type() through type_once, and null until that has succeeded.
PyTypeObject* g_type = nullptr;

// Checks nothing: the caller must have made sure that `self` is an Event and must hold a borrow of
// it, exclusive if it writes through the reference.
Event& value_of(PyObject* self) { return as_instance<Event>(self)->value(); }

// Runs `read` on the event under a shared borrow of `self`.
template <class F>
PyObject* read_event(PyObject* self, F&& read) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The type is checked before the borrow, because borrowing treats `self` as an instance that
    // holds an Event.
    if (!check_self(self, event_type(), kClass)) return nullptr;
    Borrow b = borrow_instance<Event>(self, Borrow::Shared);
    if (!b.ok()) return nullptr;
    // The borrow ends when this function returns, so `read` must build its Python result here and
    // keep no reference to the event.
    return read(value_of(self));
  });
}

// An ID that was never set becomes None, not an empty string.
PyObject* uuid_or_none(const std::optional<core::Uuid>& id) {
  if (!id) Py_RETURN_NONE;
  return new_str(id->to_string());
}

PyObject* get_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_str(e.id.to_string()); });
}
PyObject* get_stream_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_str(e.stream_id); });
}
PyObject* get_sequence(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_u64(e.sequence); });
}
PyObject* get_timestamp(PyObject* self, void*) {
  return read_event(self, [](const Event& e) {
    return new_str(core::format_rfc3339(e.timestamp, core::UtcSuffix::PlusZero));
  });
}
PyObject* get_source(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_str(e.source); });
}
PyObject* get_correlation_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return uuid_or_none(e.correlation_id); });
}
PyObject* get_causation_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return uuid_or_none(e.causation_id); });
}
PyObject* get_kind_tag(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_str(e.kind.kind_tag()); });
}

PyObject* get_kind(PyObject* self, void*) {
  return read_event(self, [](const Event& e) -> PyObject* {
    // A null from the direct conversion is not returned as a failure; it sends the kind down the
    // slower path below, where it is written as JSON and read back by Python's json module.
    if (PyObject* direct = kind_to_python(e.kind)) return direct;
    // The JSON text path: for what the direct one leaves to it.
    std::string text = e.kind.to_json();
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    // The "s#" format takes a pointer and a length, and the length has to be passed as Py_ssize_t,
    // hence the cast.
    PyRef obj = PyRef::steal(PyObject_CallMethod(json.get(), "loads", "s#", text.data(),
                                                 static_cast<Py_ssize_t>(text.size())));
    if (!obj) return nullptr;
    // JSON text can hold a list, a number or a string as well, but callers are promised a dict.
    // Other results raise TypeError with the value's repr in the message.
    if (!PyDict_Check(obj.get())) {
      PyRef shown = PyRef::steal(PyObject_Repr(obj.get()));
      auto s = shown ? str_to_utf8(shown.get()) : std::nullopt;
      // If the repr itself fails, its own error is already set and is left to stand.
      if (!s) return nullptr;
      return raise(PyExc_TypeError, fmt::format("Expected dict: {}", *s));
    }
    // Gives the reference up to the caller; without release() the PyRef would drop it on return.
    return obj.release();
  });
}

// The setters are null, so these attributes are read-only. The two IDs are changed through
// with_correlation() and with_causation().
PyGetSetDef g_getset[] = {
    {"id", get_id, nullptr, "Unique event identifier (UUID).", nullptr},
    {"stream_id", get_stream_id, nullptr, "Stream identifier.", nullptr},
    {"sequence", get_sequence, nullptr, "Sequence number within the stream (assigned by EventStore on append).",
     nullptr},
    {"timestamp", get_timestamp, nullptr, "ISO 8601 timestamp.", nullptr},
    {"source", get_source, nullptr, "Event source.", nullptr},
    {"correlation_id", get_correlation_id, nullptr, "Correlation ID (UUID string or None).", nullptr},
    {"causation_id", get_causation_id, nullptr, "Causation ID (UUID string or None).", nullptr},
    {"kind_tag", get_kind_tag, nullptr, "Short string tag for the event kind (e.g. \"user_message_received\").",
     nullptr},
    {"kind", get_kind, nullptr, "Event kind as a Python dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// with_correlation / with_causation: exclusive borrow, then parse and store.
PyObject* set_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 const FunctionDesc& desc, std::optional<core::Uuid> Event::*field) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, event_type(), kClass)) return nullptr;
    PyObject* bound[1];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    // Borrowed before the text is looked at, so a refused borrow is reported ahead of a bad ID.
    // The borrow is exclusive because the event is changed in place.
    Borrow b = borrow_instance<Event>(self, Borrow::Exclusive);
    if (!b.ok()) return nullptr;
    auto text = arg_str(bound[0], "id");
    if (!text) return nullptr;
    auto id = core::Uuid::parse(*text);
    if (!id) {
      return raise(PyExc_ValueError, fmt::format("Invalid UUID: {}{}", core::kUuidParseFailedPrefix, id.error()));
    }
    // Reached only with a parsed ID, so a malformed one leaves the earlier value as it was.
    // `field` picks the member, which lets both methods share this function.
    value_of(self).*field = *id;
    // Returns None and not the event, so calls can't be chained.
    Py_RETURN_NONE;
  });
}

PyObject* with_correlation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"Event.with_correlation()", {{"id"}}};
  return set_id(self, args, nargs, kwnames, desc, &Event::correlation_id);
}

PyObject* with_causation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"Event.with_causation()", {{"id"}}};
  return set_id(self, args, nargs, kwnames, desc, &Event::causation_id);
}

PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"Event.to_json()", {}};
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // read_event checks the type again; this earlier check makes a wrong `self` fail before any
    // complaint about the arguments.
    if (!check_self(self, event_type(), kClass)) return nullptr;
    // There are no parameters to store, so no array is passed.
    if (!bind_fast(desc, args, nargs, kwnames, nullptr)) return nullptr;
    return read_event(self, [](const Event& e) { return new_str(e.to_json()); });
  });
}

// A static method, so the first parameter is unused and no borrow is needed. The result is built
// by wrap_event() and is therefore made with event_type().
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"Event.from_json()", {{"json"}}};
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    auto text = arg_str(bound[0], "json");
    if (!text) return nullptr;
    auto event = Event::from_json(*text);
    if (!event) return raise(PyExc_ValueError, fmt::format("Invalid JSON: {}", event.error().display()));
    return wrap_event(std::move(*event));
  });
}

PyMethodDef g_methods[] = {
    {"with_correlation", as_cfunction(&with_correlation), METH_FASTCALL | METH_KEYWORDS,
     "with_correlation($self, id)\n--\n\nSet correlation ID."},
    {"with_causation", as_cfunction(&with_causation), METH_FASTCALL | METH_KEYWORDS,
     "with_causation($self, id)\n--\n\nSet causation ID."},
    {"to_json", as_cfunction(&to_json), METH_FASTCALL | METH_KEYWORDS,
     "to_json($self)\n--\n\nSerialize the full event to JSON."},
    {"from_json", as_cfunction(&from_json), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json(json)\n--\n\nDeserialize an event from JSON."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"Event.__new__()", {{"stream_id"}, {"kind"}, {"source"}}};
    PyObject* bound[3];
    if (!bind_tuple(desc, args, kwargs, bound)) return nullptr;
    // The arguments are checked in the order of the signature, so with several bad ones the first
    // is reported.
    auto stream_id = arg_str(bound[0], "stream_id");
    if (!stream_id) return nullptr;
    if (!PyDict_Check(bound[1])) {
      argument_type_error("kind", bound[1], "PyDict");
      return nullptr;
    }
    auto source = arg_str(bound[2], "source");
    if (!source) return nullptr;
    // `stream_id` and `source` are moved from only when this conversion succeeded, so both are
    // still whole for the JSON path below.
    if (auto kind = kind_from_python(bound[1]))
      return make_instance(type, Event::create(std::move(*stream_id), std::move(*kind), std::move(*source)));
    // The JSON text path: for what the direct one leaves to it, and for
    // every error.
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    // A value that JSON can't express, such as a set inside the dict, makes dumps raise TypeError,
    // which is passed on unchanged.
    PyRef dumped = PyRef::steal(PyObject_CallMethod(json.get(), "dumps", "O", bound[1]));
    if (!dumped) return nullptr;
    // The call goes through Python code and may return any object, so its type is checked before
    // it is read as a string.
    if (!PyUnicode_Check(dumped.get())) {
      return raise(PyExc_TypeError, cannot_convert_message(dumped.get(), "PyString"));
    }
    auto text = str_to_utf8(dumped.get());
    if (!text) return nullptr;
    // Text that is valid JSON but no known event kind ends here as ValueError.
    auto kind = events::EventKind::from_json(*text);
    if (!kind) return raise(PyExc_ValueError, fmt::format("Invalid event kind: {}", kind.error().display()));
    return make_instance(type, Event::create(std::move(*stream_id), std::move(*kind), std::move(*source)));
  });
}

PyObject* event_repr(PyObject* self) {
  return read_event(self, [](const Event& e) {
    return new_str(fmt::format("Event(stream_id='{}', kind='{}', seq={}, source='{}')", e.stream_id,
                               e.kind.kind_tag(), e.sequence, e.source));
  });
}

}  // namespace

// The size and the deallocator both name Event as the payload, matching what value_of() reads.
// This type uses dealloc_instance, while the bus classes use dealloc_process_bound.
PyTypeObject* event_type() {
  return type_once(g_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kEventDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&event_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Event>)},
        {Py_tp_repr, reinterpret_cast<void*>(&event_repr)},
        {Py_tp_methods, g_methods},
        {Py_tp_getset, g_getset},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.Event", sizeof(Self), slots);
  });
}

PyObject* wrap_event(events::Event event) { return make_instance(event_type(), std::move(event)); }

// Gives other classes access to the event inside a Python argument without copying it. The result
// carries the borrow together with the pointer, and the pointer may be used only while that result
// is alive; publish() clones the event before letting go.
std::optional<EventArg> arg_event(PyObject* obj, const char* name, Borrow::Mode mode) {
  PyTypeObject* type = event_type();
  if (!type) return std::nullopt;
  // Subclasses of Event pass this check too.
  if (!PyObject_TypeCheck(obj, type)) {
    argument_type_error(name, obj, kClass);
    return std::nullopt;
  }
  EventArg arg;
  arg.borrow.emplace(borrow_instance<Event>(obj, mode));
  // A refused borrow gives an empty result, so a caller that gets a value can use `event` without
  // a null check.
  if (!arg.borrow->ok()) return std::nullopt;
  arg.event = &value_of(obj);
  return arg;
}

}  // namespace velk::python
