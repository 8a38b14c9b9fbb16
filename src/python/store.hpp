// The EventStore class: conversions used by the other classes.
#pragma once

#include "events/store/store.hpp"
#include "python/pyutil.hpp"

namespace velk::python {

// A new EventStore object sharing `store`. Null with an error set on failure.
PyObject* wrap_store(events::EventStorePtr store);

// The store handle of an EventStore argument (subclasses accepted), or
// nullopt with the argument TypeError set.
std::optional<events::EventStorePtr> arg_store(PyObject* obj, const char* name);

}  // namespace velk::python
