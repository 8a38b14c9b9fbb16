// Direct conversions between Python objects and event kinds, without JSON
// text in between. Each gives nothing when it cannot convert exactly as the
// JSON text path would (a value of another type, a text that is not UTF-8,
// a payload the reader refuses); callers then take the JSON text path, which
// gives the same result or the error to report. No Python error is left set.
#pragma once

#include <Python.h>

#include <optional>

#include "events/event_kind.hpp"

namespace velk::python {

// The kind of a {"type": <name>, "data": {...}} dict.
std::optional<events::EventKind> kind_from_python(PyObject* dict);

// The kind as the dict that json.loads would make of its JSON text: "type"
// then "data", payload members in declared order. A new reference, or null.
PyObject* kind_to_python(const events::EventKind& kind);

}  // namespace velk::python
