// Number and value forms of the provider request bodies that the shared JSON
// writer does not cover: 32-bit floats and whole JSON values.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/float_text.hpp"
#include "core/json/writer.hpp"
#include "llm/provider.hpp"

namespace velk::llm::wire {

// A 32-bit float in the shortest decimal form that reads back as the same
// float ("0.7", "1.0", "1e-7", "3.4028235e38"); "null" when not finite.
using core::format_f32;

// Compact JSON text of a value, object members in sorted key order, texts
// escaped as in every other JSON this system writes.
std::string write_value(const nlohmann::json& v);
// The same, written as the next value of `w`.
void write_value(core::json::JsonWriter& w, const nlohmann::json& v);

// About how many bytes a request body of `request` takes (a little more as a
// rule), so that the body is made in one buffer rather than grown by copies.
std::size_t estimated_body_bytes(const ChatRequest& request);

}  // namespace velk::llm::wire
