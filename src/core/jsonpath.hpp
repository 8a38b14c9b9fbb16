// JSONPath queries (RFC 9535): a query text is compiled once into an
// immutable path, which can then be evaluated on any number of documents.
//
// Compiling checks the whole grammar and the typing rules of the function
// extensions length(), count(), match(), search() and value(); a text that
// fails any of them is refused with a reason and its position. Evaluating
// never fails: it yields the selected nodes in document order (object
// members in the sorted key order of the JSON value type), possibly none.
//
// Hostile input is bounded: queries may nest filters, parentheses, negations
// and function calls at most `kJsonPathMaxNesting` deep, and descendant
// segments walk documents of any depth without recursion. match() and
// search() patterns (I-Regexp) run on RE2, in linear time.
//
// A compiled path is immutable; copies share it, and any number of threads
// may evaluate it at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velk::core {

// Deepest nesting of filter selectors, parentheses, `!` and function calls
// that a query may have.
inline constexpr std::size_t kJsonPathMaxNesting = 64;

struct JsonPathError {
  std::string reason;
  std::size_t position = 1;  // 1-based character position in the query text
  // "<reason> at position <n>".
  std::string message() const;
};

namespace jsonpath_detail {
struct Query;
}

class JsonPath {
 public:
  // Compiles `text`, which must be one whole query: "$" first, no white
  // space before it or after the last segment.
  static std::expected<JsonPath, JsonPathError> parse(std::string_view text);

  // The nodes of `document` that the query selects, in document order. The
  // pointers refer into `document` and live as long as it does.
  std::vector<const nlohmann::json*> select(const nlohmann::json& document) const;

  // The query text as given to parse.
  const std::string& text() const;

  // When the query is "$", then child segments of one name selector each,
  // then one child wildcard segment ("$.a.b[*]", "$[*]"): those names, in
  // order. A reader can then take the selected nodes one at a time, where
  // the names lead to an array, without holding the whole document. None
  // for any other query.
  std::optional<std::vector<std::string>> names_then_wildcard() const;

 private:
  explicit JsonPath(std::shared_ptr<const jsonpath_detail::Query> q) : q_(std::move(q)) {}
  std::shared_ptr<const jsonpath_detail::Query> q_;
};

}  // namespace velk::core
