// A JSON value written out compactly from its text, without building it as
// a JSON value first: for large values of a peer's answer.
#pragma once

#include <string>
#include <string_view>

namespace velk::core::json {

// Whether the value `value` (a JSON text that reads without fail) is the
// string `want`.
bool is_string_equal(std::string_view value, std::string_view want);

// Appends the JSON value at the start of `value`, a text that reads as JSON
// without fail (`JsonReader::check_value`), as the JSON value read whole
// (`JsonReader::read_json`) would be written compactly: object members in
// sorted order (the last of repeated names), strings escaped only where JSON
// requires it, numbers as read. Only the places of the members of the
// objects being written are held, never a copy of the value.
void append_compact_json(std::string& out, std::string_view value);

}  // namespace velk::core::json
