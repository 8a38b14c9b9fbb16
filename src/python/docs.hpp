// Class docstrings of the event classes.
#pragma once

namespace velk::python {

// The first line and the "--" after it are read by CPython as the class's text signature and left
// out of `__doc__`. This works only while the name before the parenthesis equals the type name
// after its last dot, "Event" in "_velk_core.Event".
inline constexpr const char* kEventDoc =
    "Event(stream_id, kind, source)\n--\n\n"
    "Python wrapper for the core Event type.\n\n"
    "The kind is represented as a Python `dict` matching the event JSON form:\n"
    "`{\"type\": \"UserMessageReceived\", \"data\": {...}}`.";

inline constexpr const char* kEventStoreDoc =
    "EventStore(path)\n--\n\n"
    "Python wrapper for the engine's `EventStore` interface.\n\n"
    "All operations run on a shared async runtime with the GIL released. The\n"
    "constructor selects the concrete backend (today only SQLite); because the\n"
    "instance holds a shared handle to the interface, another backend needs only\n"
    "another constructor.";

inline constexpr const char* kEventBusDoc =
    "EventBus(store)\n--\n\n"
    "Python wrapper for the in-process event bus.\n\n"
    "Persists events to the store (source of truth), then fans out to subscribers.";

// Has no signature line, since the type's constructor slot is no_constructor_new.
inline constexpr const char* kSubscriptionDoc =
    "A subscription to events from the EventBus.\n\n"
    "Supports blocking recv with optional timeout, non-blocking try_recv,\n"
    "and Python iteration protocol.";

}  // namespace velk::python
