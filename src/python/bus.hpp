// The EventBus class: conversions used by the other classes.
#pragma once

#include "events/bus.hpp"
#include "python/pyutil.hpp"

namespace velk::python {

// A new EventBus object sharing `bus`. Null with an error set on failure.
PyObject* wrap_bus(events::EventBusPtr bus);

}  // namespace velk::python
