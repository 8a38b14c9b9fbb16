// The compact JSON text writer shared by the event, kind, message and
// intention writers: no whitespace anywhere, members in the order written,
// strings escaped by one fixed rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::core::json {

// Appends `s` as a JSON string: quotation mark and backslash escaped with a
// backslash; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; every
// other character below U+0020 as \u00xx (lowercase hex); everything else
// ("/", U+007F, U+2028, all non-ASCII) copied unchanged. Bytes that are not
// valid UTF-8 are written as U+FFFD, so the output is always valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Writes one JSON document into a caller's buffer. The caller keeps the
// structure well formed (every begin matched by its end, a key before each
// member value); the writer puts the commas and colons.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes the member name (with a comma before it unless it is the first
  // member) and ":". The member's value must follow.
  void key(std::string_view name);

  void string(std::string_view s);
  void boolean(bool v);
  void null();
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Writes `json`, which must be one complete JSON value, as it is.
  void raw(std::string_view json);

  std::string& buffer() { return out_; }

 private:
  void before_value();

  std::string& out_;
  bool need_comma_ = false;
};

// Writes the member "type" holding `name` as a JSON string (comma first
// unless it is the object's first member): the tag member of the
// {"type": ..., "data": ...} shape shared by event kinds and intentions.
void json_write_type_field(JsonWriter& w, std::string_view name);

}  // namespace velk::core::json
