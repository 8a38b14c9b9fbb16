/*
 * Names a container from its first character and skips it unbuilt; only a scalar is parsed into a
 * JSON value to word it.
 */
#include "mcp/json_text.hpp"

#include <nlohmann/json.hpp>

#include "core/read_error.hpp"
#include "mcp/json_found.hpp"

namespace velk::mcp::detail {

using core::json::JsonReader;

std::string found_here(JsonReader& r) {
  const int c = r.peek();
  if (c == '{' || c == '[') {
    (void)r.skip_value();
    return c == '{' ? core::found_map() : core::found_sequence();
  }
  nlohmann::json v;
  (void)r.read_json(v);
  return json_found(v);
}

}  // namespace velk::mcp::detail
