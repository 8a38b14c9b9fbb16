// The Event class: conversions used by the other classes.
#pragma once

#include "events/event.hpp"
#include "python/pyutil.hpp"

namespace velk::python {

// A new Event object holding `event`. Null with an error set on failure.
PyObject* wrap_event(events::Event event);

// An `Event` argument held under a borrow for as long as this lives.
struct EventArg {
  events::Event* event = nullptr;
  std::optional<Borrow> borrow;
};

// Converts argument `name` to an Event object (subclasses accepted) and
// borrows it. nullopt with the error set on failure: the argument TypeError,
// or the borrow error.
std::optional<EventArg> arg_event(PyObject* obj, const char* name, Borrow::Mode mode);

}  // namespace velk::python
