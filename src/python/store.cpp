// The EventStore class.
#include "python/store.hpp"

#include <fmt/format.h>

#include "events/store/factory.hpp"
#include "python/classes.hpp"
#include "python/docs.hpp"
#include "python/event.hpp"

namespace velk::python {

namespace {

using events::EventStorePtr;
using events::StoreResult;

// Goes into the text of type, fork and argument errors, so it has to match the class name Python
// callers see.
constexpr const char* kClass = "EventStore";
constexpr const char* kRepr = "EventStore(sqlite)";

// Null until event_store_type() first succeeds in building the type; the rest of the code asks
// that function instead of reading this.
PyTypeObject* g_type = nullptr;

// Binds the arguments, borrows `self`, converts with `convert` (which returns
// the engine work, or nullopt on a conversion error), waits for the work with
// the GIL released and turns its result into Python with `to_python`.
template <class Convert, class ToPython>
PyObject* store_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const FunctionDesc& desc, Convert convert, ToPython to_python) {
  // The checks run in a fixed order: as_instance is an unchecked cast, so nothing reads the
  // payload or the fork stamp before check_self has confirmed the type. A C++ exception from any
  // step, the engine work included, ends as PanicException with null returned.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, event_store_type(), kClass)) return nullptr;
    // bind_fast fills one slot per parameter of `desc`, and no method here has more than two. A
    // method with a third parameter needs a larger array.
    PyObject* bound[2];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    if (!check_made_here<EventStorePtr>(self, kClass)) return nullptr;
    // Held until this lambda returns, so through the whole wait. Other threads can enter methods
    // of the same store meanwhile, because shared holds go together.
    Borrow b = borrow_instance<EventStorePtr>(self, Borrow::Shared);
    if (!b.ok()) return nullptr;
    // Copied while the GIL is held: the work then uses this local handle and never touches the
    // Python object after the GIL is released.
    EventStorePtr store = as_instance<EventStorePtr>(self)->value();
    // `convert` gets the waiting step as a callback instead of returning the work. Its converted
    // arguments are locals of its own frame, so they stay alive until the engine has finished with
    // them.
    return convert(bound, [&](auto work) -> PyObject* {
      // The result has two layers. An empty optional means a Python exception is already set, such
      // as KeyboardInterrupt; a filled one holds the engine's own value or error, and that error
      // becomes RuntimeError below.
      auto result = block_on_store_without_gil([&] { return work(*store); });
      if (!result) return nullptr;
      if (!*result) return raise(PyExc_RuntimeError, result->error().message());
      return to_python(std::move(**result));
    });
  });
}

// Turns the events into a new list, moving each one out of the vector; no events give an empty
// list, not None.
PyObject* events_to_list(std::vector<events::Event> list) {
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    PyObject* item = wrap_event(std::move(list[i]));
    // Dropping `out` here frees the part-filled list: slots not yet set are null, which the list's
    // deallocator accepts.
    if (!item) return nullptr;
    // Takes over the reference to `item`, so it must not be released here as well.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
  }
  return out.release();
}

PyObject* append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"EventStore.append()", {{"event"}}};
  return store_call(
      self, args, nargs, kwnames, desc,
      [](PyObject** bound, auto run) -> PyObject* {
        // The event stays exclusively borrowed while the store writes its sequence.
        auto event = arg_event(bound[0], "event", Borrow::Exclusive);
        if (!event) return nullptr;
        // A plain pointer is enough, since `event` keeps its hold in this frame and `run` returns
        // only after the append has ended.
        events::Event* target = event->event;
        return run([target](events::EventStore& s) { return s.append(*target); });
      },
      [](std::uint64_t seq) { return new_u64(seq); });
}

PyObject* read_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order here sets the indexes of `bound`: read_stream("a", from_seq=3) puts "a" in bound[0]
  // and 3 in bound[1], whether passed by position or by keyword.
  static const FunctionDesc desc{"EventStore.read_stream()", {{"stream_id"}, {"from_seq"}}};
  return store_call(
      self, args, nargs, kwnames, desc,
      [](PyObject** bound, auto run) -> PyObject* {
        auto stream = arg_str(bound[0], "stream_id");
        if (!stream) return nullptr;
        auto from = arg_u64(bound[1], "from_seq");
        if (!from) return nullptr;
        // Capturing by reference works because the work runs on this same thread before `run`
        // returns, while `stream` and `from` still exist.
        return run([&](events::EventStore& s) { return s.read_stream(*stream, *from); });
      },
      events_to_list);
}

PyObject* read_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"EventStore.read_all()", {{"from_global_seq"}, {"limit"}}};
  return store_call(
      self, args, nargs, kwnames, desc,
      [](PyObject** bound, auto run) -> PyObject* {
        // Both numbers are converted before the GIL is released, as the work must not touch Python
        // objects.
        auto from = arg_u64(bound[0], "from_global_seq");
        if (!from) return nullptr;
        auto limit = arg_u64(bound[1], "limit");
        if (!limit) return nullptr;
        return run([&](events::EventStore& s) { return s.read_all(*from, *limit); });
      },
      events_to_list);
}

PyObject* last_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"EventStore.last_sequence()", {{"stream_id"}}};
  return store_call(
      self, args, nargs, kwnames, desc,
      [](PyObject** bound, auto run) -> PyObject* {
        auto stream = arg_str(bound[0], "stream_id");
        if (!stream) return nullptr;
        return run([&](events::EventStore& s) { return s.last_sequence(*stream); });
      },
      [](std::uint64_t n) { return new_u64(n); });
}

PyObject* count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The false marks kind_tag as optional: count("a") leaves bound[1] null, whereas leaving out
  // stream_id is a TypeError.
  static const FunctionDesc desc{"EventStore.count()", {{"stream_id"}, {"kind_tag", false}}};
  return store_call(
      self, args, nargs, kwnames, desc,
      [](PyObject** bound, auto run) -> PyObject* {
        auto stream = arg_str(bound[0], "stream_id");
        if (!stream) return nullptr;
        // The outer optional is empty when the conversion failed, the inner one when there is no
        // tag to filter by. Only the outer case stops the call.
        auto tag = arg_optional_str(bound[1], "kind_tag");
        if (!tag) return nullptr;
        return run([&](events::EventStore& s) {
          // The view points into `tag`, which outlives the wait. Without a tag the store gets
          // nullopt, which differs from an empty tag.
          return s.count(*stream, *tag ? std::optional<std::string_view>(**tag) : std::nullopt);
        });
      },
      [](std::uint64_t n) { return new_u64(n); });
}

PyObject* verify_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"EventStore.verify_chain()", {{"stream_id"}}};
  return store_call(
      self, args, nargs, kwnames, desc,
      [](PyObject** bound, auto run) -> PyObject* {
        auto stream = arg_str(bound[0], "stream_id");
        if (!stream) return nullptr;
        return run([&](events::EventStore& s) { return s.verify_chain(*stream); });
      },
      [](std::uint64_t n) { return new_u64(n); });
}

// The type keeps pointers into this table, so it has to be static. The part of each doc text
// before the "--" line is what Python shows as the signature; keep it in step with the method's
// FunctionDesc.
PyMethodDef g_methods[] = {
    {"append", as_cfunction(&append), METH_FASTCALL | METH_KEYWORDS,
     "append($self, event)\n--\n\nAppend an event to its stream. Assigns the next sequence number.\n"
     "Returns the assigned sequence number."},
    {"read_stream", as_cfunction(&read_stream), METH_FASTCALL | METH_KEYWORDS,
     "read_stream($self, stream_id, from_seq)\n--\n\nRead all events in a stream starting from `from_seq` "
     "(inclusive)."},
    {"read_all", as_cfunction(&read_all), METH_FASTCALL | METH_KEYWORDS,
     "read_all($self, from_global_seq, limit)\n--\n\nRead events across all streams (global order)."},
    {"last_sequence", as_cfunction(&last_sequence), METH_FASTCALL | METH_KEYWORDS,
     "last_sequence($self, stream_id)\n--\n\nGet the last sequence number for a stream, or 0 if empty."},
    {"count", as_cfunction(&count), METH_FASTCALL | METH_KEYWORDS,
     "count($self, stream_id, kind_tag=None)\n--\n\nCount events in a stream, optionally filtered by kind tag."},
    {"verify_chain", as_cfunction(&verify_chain), METH_FASTCALL | METH_KEYWORDS,
     "verify_chain($self, stream_id)\n--\n\nVerify the hash chain integrity for a stream.\n"
     "Returns the number of verified events."},
    {nullptr, nullptr, 0, nullptr},
};

// Opens the store with the GIL held: opening is quick and must not race the
// caller's own use of the path.
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"EventStore.__new__()", {{"path"}}};
    PyObject* bound[1];
    if (!bind_tuple(desc, args, kwargs, bound)) return nullptr;
    auto path = arg_str(bound[0], "path");
    if (!path) return nullptr;
    // A failed open is reported as OSError, unlike the later store calls, whose engine errors
    // become RuntimeError.
    auto store = events::open_store(events::StoreBackend::sqlite(*path));
    if (!store) return raise(PyExc_OSError, store.error().message());
    // Allocates through `type`, the class that was called, and stamps the instance with the
    // current fork generation, which check_made_here later compares.
    return make_instance(type, std::move(*store));
  });
}

PyObject* store_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, event_store_type(), kClass)) return nullptr;
    // The text is fixed and reads nothing from the store, so no borrow or fork check is needed and
    // it also works in a forked child.
    return new_str(kRepr);
  });
}

}  // namespace

PyTypeObject* event_store_type() {
  return type_once(g_type, [] {
    // The deallocator is the process-bound one, matching the check_made_here calls: a forked child
    // frees the object but leaves the store handle undestroyed.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kEventStoreDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&store_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_process_bound<EventStorePtr>)},
        {Py_tp_repr, reinterpret_cast<void*>(&store_repr)},
        {Py_tp_methods, g_methods},
        {0, nullptr},
    };
    // The size must be that of the same Instance type that as_instance casts to, so a change of
    // payload type has to be made at every use of EventStorePtr here.
    return make_heap_type("_velk_core.EventStore", sizeof(Instance<EventStorePtr>), slots);
  });
}

// Returns a new reference, or null with an error set, also when the type itself could not be made.
PyObject* wrap_store(events::EventStorePtr store) { return make_instance(event_store_type(), std::move(store)); }

// Gives other bindings the engine handle behind a Python EventStore; nullopt means a Python error
// is set.
std::optional<events::EventStorePtr> arg_store(PyObject* obj, const char* name) {
  PyTypeObject* type = event_store_type();
  if (!type) return std::nullopt;
  if (!PyObject_TypeCheck(obj, type)) {
    argument_type_error(name, obj, kClass);
    return std::nullopt;
  }
  if (!check_made_here<EventStorePtr>(obj, kClass)) return std::nullopt;
  Borrow b = borrow_instance<EventStorePtr>(obj, Borrow::Shared);
  if (!b.ok()) return std::nullopt;
  // The handle is copied before `b` lets go, so the caller's copy is not covered by the borrow
  // counter afterwards.
  return as_instance<EventStorePtr>(obj)->value();
}

}  // namespace velk::python
