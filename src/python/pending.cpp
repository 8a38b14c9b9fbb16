// Classes whose engine parts are not in this build yet: their constructors
// refuse with a RuntimeError.
#include "python/classes.hpp"
#include "python/docs.hpp"

namespace velk::python {

namespace {

// Payload type that carries no state: it lets make() name an instance size and a dealloc function.
// event_new, store_new and bus_new all return before allocating, so none of them creates an
// Instance<Empty>.
struct Empty {};

PyObject* event_new(PyTypeObject*, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return raise_not_available("Event.__new__()"); });
}
PyObject* store_new(PyTypeObject*, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return raise_not_available("EventStore.__new__()"); });
}
PyObject* bus_new(PyTypeObject*, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return raise_not_available("EventBus.__new__()"); });
}

// Gives the type a docstring, a constructor and a dealloc function and nothing else, so Python
// sees neither methods nor attributes of its own on it. The {0, nullptr} entry ends the slot list
// and has to stay last.
PyTypeObject* make(const char* name, const char* doc, newfunc ctor) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(ctor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Empty>)},
      {0, nullptr},
  };
  return make_heap_type(name, sizeof(Instance<Empty>), slots);
}

PyTypeObject* g_event = nullptr;
PyTypeObject* g_store = nullptr;
PyTypeObject* g_bus = nullptr;
PyTypeObject* g_sub = nullptr;

}  // namespace

PyTypeObject* event_type() { return type_once(g_event, [] { return make("_velk_core.Event", kEventDoc, &event_new); }); }
PyTypeObject* event_store_type() {
  return type_once(g_store, [] { return make("_velk_core.EventStore", kEventStoreDoc, &store_new); });
}
PyTypeObject* event_bus_type() {
  return type_once(g_bus, [] { return make("_velk_core.EventBus", kEventBusDoc, &bus_new); });
}
// Differs from the three types above in taking the shared no_constructor_new as its constructor,
// not one that reports a missing build part.
PyTypeObject* subscription_type() {
  return type_once(g_sub, [] { return make("_velk_core.Subscription", kSubscriptionDoc, &no_constructor_new); });
}

}  // namespace velk::python
