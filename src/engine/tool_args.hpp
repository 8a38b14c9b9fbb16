// Small helpers around a tool call's arguments and results.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"

namespace velk::engine {

inline constexpr std::size_t kToolOutputLimit = 4000;
inline constexpr std::string_view kTruncatedFormat = "{}...\n[truncated at {} chars]";

// A tool call's arguments JSON as the object it is. Text that does not
// parse, or JSON that is not an object, gives the empty object. Never fails.
nlohmann::json parse_tool_arg_values(std::string_view arguments);

// Argument name -> text of an arguments object: a string member gives its
// text, any other member its compact JSON text.
std::map<std::string, std::string> tool_arg_texts(const nlohmann::json& values);

// tool_arg_texts(parse_tool_arg_values(arguments)).
std::map<std::string, std::string> parse_tool_args(std::string_view arguments);

// `tmpl` with every "${args.NAME}" replaced by the text of argument NAME,
// one map entry after the other (later replacements act on the result of
// earlier ones). Placeholders of names not in the map stay as written.
std::string render_args_template(std::string_view tmpl, const std::map<std::string, std::string>& args);

// Fills an HTTP tool's body template from the arguments object `args`.
//
// The template is JSON when it parses once every "${args.NAME}" inside a JSON
// string (member names included) is read as `x` and every one outside a
// string as `0` (one scan that follows quotation marks and backslash
// escapes). Then, in one pass, a placeholder inside a string gets its value
// as escaped string content (a string's text, any other value's compact JSON
// text), and one outside a string gets the value as JSON: a string whose
// whole text is one JSON number, `true`, `false` or `null` as that text,
// any other string as a JSON string, any other value as its compact JSON. So
// no value can end a string or add a member. Placeholders of names not in
// `args` stay as written. A template that is not JSON by this test is
// filled by render_args_template with the arguments' texts.
std::string render_body_template(std::string_view tmpl, const nlohmann::json& args);

// Renders an HTTP tool's URL template in one pass: every "${args.NAME}"
// whose NAME is in `args` is replaced by its value, percent-encoded as one
// query value when the placeholder stands after the template's first "?".
// Before it only the characters that cannot stand in a URL are encoded (so a
// template that takes a whole URL still works), and also "?" and "#" when the
// template writes a "?" or "#" of its own after the placeholder, so a value
// cannot cut off the author's query. Placeholders of other names stay as
// written; values are never searched for placeholders.
std::string render_url_template(std::string_view tmpl, const std::map<std::string, std::string>& args);

// The origin (scheme, host, port) an HTTP tool's URL template fixes before
// its first "${args.NAME}": set when that text is "scheme://" and a complete
// host, with its port if one is written, and the template writes no more of
// the host or port after the placeholder. A URL rendered from such a
// template must lead to this origin; a placeholder inside the host or port,
// or one that takes the whole URL, fixes none.
std::optional<core::UrlOrigin> url_template_origin(std::string_view tmpl);

// `text` when it has at most `limit` bytes; otherwise its longest prefix of
// at most `limit` bytes ending on a character boundary, followed by
// "...\n[truncated at <limit> chars]".
std::string cut_text(std::string_view text, std::size_t limit);

// cut_text(text, 4000).
inline std::string truncate_tool_output(std::string_view text) { return cut_text(text, kToolOutputLimit); }

}  // namespace velk::engine
