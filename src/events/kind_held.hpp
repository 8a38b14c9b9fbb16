// Kinds built from held values: the path a payload takes when it comes before
// its "type" in a text, open to callers that hold a payload without text.
#pragma once

#include <cstddef>
#include <expected>

#include "core/read_error.hpp"
#include "events/event_kind.hpp"
#include "core/json/held_value.hpp"

namespace velk::events {

// The kind of variant `index` (< kKindCount) read from its payload `data`,
// with the acceptance of the text reader; errors are unplaced.
std::expected<EventKind, core::ReadError> kind_from_held(std::size_t index, const core::json::HeldValue& data);

}  // namespace velk::events
