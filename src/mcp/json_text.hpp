// Reading a server's reply where it lies in the reply line: the places of an
// object's members, the phrase naming a value in error texts, and (from the
// JSON kit) a value written out as compact JSON without building it first.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/compact.hpp"
#include "core/json/reader.hpp"

namespace velk::mcp::detail {

// Where one member's value lies in the text.
struct Span {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool present = false;
};

// The phrase naming the value at the reader's position in "invalid type"
// messages, as for that value read whole; the value is passed over.
std::string found_here(core::json::JsonReader& r);

// Walks the object at the reader's position, giving for each of `names` the
// place of its last value (as a JSON value read whole keeps the last of
// repeated names); other members are passed over.
template <std::size_t N>
core::json::ReadResult<std::array<Span, N>> member_spans(core::json::JsonReader& r,
                                                         const std::array<std::string_view, N>& names) {
  std::array<Span, N> out{};
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
    r.peek();
    const std::size_t start = r.offset();
    if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 0; i < N; ++i) {
      if (**key == names[i]) out[i] = {start, r.offset() - start, true};
    }
  }
  r.end_object();
  return out;
}

using core::json::append_compact_json;
using core::json::is_string_equal;

}  // namespace velk::mcp::detail
