// Small helpers around a tool call's arguments and results.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace velk::engine {

inline constexpr std::size_t kToolOutputLimit = 4000;
inline constexpr std::string_view kTruncatedFormat = "{}...\n[truncated at {} chars]";

// A tool call's arguments JSON as argument name -> text: a string member
// gives its text, any other member its compact JSON text. Text that does not
// parse, or JSON that is not an object, gives the empty map. Never fails.
std::map<std::string, std::string> parse_tool_args(std::string_view arguments);

// `tmpl` with every "${args.NAME}" replaced by the text of argument NAME,
// one map entry after the other (later replacements act on the result of
// earlier ones). Placeholders of names not in the map stay as written.
std::string render_args_template(std::string_view tmpl, const std::map<std::string, std::string>& args);

// `text` when it has at most `limit` bytes; otherwise its longest prefix of
// at most `limit` bytes ending on a character boundary, followed by
// "...\n[truncated at <limit> chars]".
std::string cut_text(std::string_view text, std::size_t limit);

// cut_text(text, 4000).
inline std::string truncate_tool_output(std::string_view text) { return cut_text(text, kToolOutputLimit); }

}  // namespace velk::engine
