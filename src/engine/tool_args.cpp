/*
 * Reads the JSON arguments of a tool call and fills them into "${args.NAME}" templates. Arguments
 * are kept as JSON values for bodies and as plain texts for other templates, and each kind of
 * template has its own escaping: none in render_args_template, JSON quoting in
 * render_body_template, percent-encoding in render_url_template. A placeholder without a matching
 * argument stays in the output as written. url_template_origin works on the bare template, before
 * any value is known, and cut_text shortens a text to a byte limit.
 */
#include "engine/tool_args.hpp"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/url_text.hpp"
#include "core/utf8.hpp"

namespace velk::engine {

namespace {

constexpr std::string_view kArgsOpen = "${args.";

std::optional<nlohmann::json> read_json_text(std::string_view text) {
  core::json::JsonReader r(text);
  nlohmann::json value;
  if (!r.expect_value_start() || !r.read_json(value) || !r.finish()) return std::nullopt;
  return value;
}

// A "${args.NAME}" placeholder of a template: [at, end) and its NAME.
struct Placeholder {
  // For "id=${args.x}", at is 3, the index of the "$", and end is 12, one past the "}".
  std::size_t at = 0;
  std::size_t end = 0;
  std::string name;
  bool in_string = false;  // stands inside a JSON string
};

// The placeholder starting at `at`, if one does (a "${args." closed by "}").
std::optional<Placeholder> placeholder_at(std::string_view tmpl, std::size_t at) {
  // compare throws when at is past the end of tmpl, so callers pass only positions inside it.
  // Close to the end it compares the shorter remainder, which does not match.
  if (tmpl.compare(at, kArgsOpen.size(), kArgsOpen) != 0) return std::nullopt;
  const std::size_t close = tmpl.find('}', at + kArgsOpen.size());
  if (close == std::string_view::npos) return std::nullopt;
  return Placeholder{at, close + 1, std::string(tmpl.substr(at + kArgsOpen.size(), close - at - kArgsOpen.size())),
                     false};
}

// Every placeholder of `tmpl` in order, each marked by whether it stands
// inside a JSON string: quotation marks open and close strings, a backslash
// inside a string takes the next character with it.
std::vector<Placeholder> json_placeholders(std::string_view tmpl) {
  std::vector<Placeholder> out;
  bool in_string = false;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Tested before quotes and backslashes, so a quotation mark inside a placeholder's name does
    // not change in_string. In {"a":"${args.x}","n":${args.y}} the first placeholder is marked as
    // inside a string and the second is not.
    if (auto p = placeholder_at(tmpl, i)) {
      p->in_string = in_string;
      i = p->end;
      out.push_back(std::move(*p));
      continue;
    }
    const char c = tmpl[i];
    if (in_string && c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    ++i;
  }
  return out;
}

// True when `text` is, whole, one number of the JSON grammar.
bool is_json_number(std::string_view text) {
  // Strict, because json_fill writes a matching text without quotes: "-0.5e3" passes, while "01",
  // "1." and "+1" fail, since a JSON reader would reject them as numbers.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (i >= text.size() || text[i] < '1' || text[i] > '9' || !digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Anything left over fails the test: "01" stops after the 0 with i = 1 of 2.
  return i == text.size();
}

std::string json_string(std::string_view text) {
  std::string out;
  core::json::append_json_string(out, text);
  return out;
}

// An argument's text, the form it takes in shell and non-JSON templates.
std::string arg_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// What a placeholder of a JSON template becomes.
std::string json_fill(const nlohmann::json& value, bool in_string) {
  // The template already has the quotes, so only the escaped inside is used: a"b becomes a\"b, and
  // the number 5 becomes the character 5.
  if (in_string) {
    const std::string quoted = json_string(arg_text(value));
    return quoted.substr(1, quoted.size() - 2);
  }
  if (!value.is_string()) return value.dump();
  const std::string& text = value.get_ref<const std::string&>();
  // Outside a string, a text that reads as a JSON literal or number goes in bare, so the string
  // "42" becomes the number 42, whereas "abc" and "01" get quotes.
  if (text == "true" || text == "false" || text == "null" || is_json_number(text)) return text;
  return json_string(text);
}

}  // namespace

// Unreadable text and JSON that is not an object both give an empty object, so callers need no
// error path, but they cannot tell this from a call without arguments.
nlohmann::json parse_tool_arg_values(std::string_view arguments) {
  auto value = read_json_text(arguments);
  if (!value || !value->is_object()) return nlohmann::json::object();
  return std::move(*value);
}

std::map<std::string, std::string> tool_arg_texts(const nlohmann::json& values) {
  std::map<std::string, std::string> out;
  if (!values.is_object()) return out;
  // Strings lose their quotes and other values keep their JSON text: {"s":"a","n":5,"l":[1]} gives
  // a, 5 and [1].
  for (const auto& [key, member] : values.items()) out.emplace(key, arg_text(member));
  return out;
}

std::map<std::string, std::string> parse_tool_args(std::string_view arguments) {
  return tool_arg_texts(parse_tool_arg_values(arguments));
}

// Makes one pass over the text for each argument and puts the value in without escaping.
std::string render_args_template(std::string_view tmpl, const std::map<std::string, std::string>& args) {
  std::string out(tmpl);
  for (const auto& [name, value] : args) {
    const std::string placeholder = "${args." + name + "}";
    std::string next;
    std::size_t from = 0;
    bool any = false;
    for (;;) {
      std::size_t at = out.find(placeholder, from);
      if (at == std::string::npos) break;
      any = true;
      // The search resumes behind the match in the old text, so a value that contains its own
      // placeholder is not expanded again in this pass.
      next.append(out, from, at - from);
      next += value;
      from = at + placeholder.size();
    }
    if (!any) continue;
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string render_body_template(std::string_view tmpl, const nlohmann::json& args) {
  const std::vector<Placeholder> places = json_placeholders(tmpl);
  std::string probe;
  std::size_t pos = 0;
  for (const auto& p : places) {
    probe.append(tmpl.substr(pos, p.at - pos));
    probe += p.in_string ? "x" : "0";
    pos = p.end;
  }
  probe.append(tmpl.substr(pos));
  if (!read_json_text(probe)) return render_args_template(tmpl, tool_arg_texts(args));

  std::string out;
  pos = 0;
  // Values are copied only to the output while the scan stays on the template, so a placeholder
  // inside a value is not filled in.
  for (const auto& p : places) {
    out.append(tmpl.substr(pos, p.at - pos));
    if (auto it = args.find(p.name); it != args.end()) {  // none when `args` is no object
      out += json_fill(*it, p.in_string);
    } else {
      out.append(tmpl.substr(p.at, p.end - p.at));
    }
    pos = p.end;
  }
  out.append(tmpl.substr(pos));
  return out;
}

std::string render_url_template(std::string_view tmpl, const std::map<std::string, std::string>& args) {
  const std::size_t query = tmpl.find('?');
  std::string out;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t at = tmpl.find(kArgsOpen, pos);
    if (at == std::string_view::npos) break;
    const auto p = placeholder_at(tmpl, at);
    if (!p) break;
    out.append(tmpl.substr(pos, at - pos));
    if (auto it = args.find(p->name); it != args.end()) {
      // The place decides the encoding. In "p/${args.a}?q=${args.b}" a value x&y for b becomes
      // x%26y and cannot add a parameter, and a value x?y for a becomes x%3Fy and cannot start the
      // query early. With no "?" or "#" around it, as in "p/${args.a}", the value may bring its
      // own query.
      if (query != std::string_view::npos && at > query) {
        out += core::percent_encode_component(it->second);
      } else if (tmpl.find_first_of("?#", p->end) != std::string_view::npos) {
        out += core::percent_encode_unsafe(it->second, "?#");
      } else {
        out += core::percent_encode_unsafe(it->second);
      }
    } else {
      out.append(tmpl.substr(at, p->end - at));
    }
    pos = p->end;
  }
  out.append(tmpl.substr(std::min(pos, tmpl.size())));
  return out;
}

// Gives the origin the template spells out before its first placeholder, or nullopt when that part
// does not settle scheme and host.
std::optional<core::UrlOrigin> url_template_origin(std::string_view tmpl) {
  const std::size_t first = tmpl.find(kArgsOpen);
  if (first == std::string_view::npos) return std::nullopt;
  const auto placeholder = placeholder_at(tmpl, first);
  if (!placeholder) return std::nullopt;  // nothing is filled in
  const std::string_view prefix = tmpl.substr(0, first);
  const std::size_t sep = prefix.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view rest = prefix.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // Empty when the placeholder comes right after "://", where an argument would choose the host.
  if (authority.empty()) return std::nullopt;
  if (end == std::string_view::npos) {
    // The placeholder follows the authority at once: the host (or port) must
    // be complete, so it cannot end in ".", "-", ":", "@", "[" or "%"...
    const auto last = static_cast<unsigned char>(authority.back());
    // "]" is accepted because it closes a bracketed IPv6 address.
    if (!std::isalnum(last) && last != ']') return std::nullopt;
    // ...and the template must write no more of it after the placeholder
    // (`https://api-${args.r}.example.com` puts the value inside the host).
    std::size_t i = placeholder->end;
    // Placeholders directly after the first are skipped; then the template must end or go on with
    // "/", "?" or "#".
    while (i < tmpl.size()) {
      if (auto p = placeholder_at(tmpl, i)) {
        i = p->end;
        continue;
      }
      if (std::string_view("/?#").find(tmpl[i]) == std::string_view::npos) return std::nullopt;
      break;
    }
  }
  return core::url_origin(std::string(prefix.substr(0, sep + 3)) + std::string(authority) + "/");
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // May keep fewer than limit bytes, as the cut falls on a character boundary. The note names the
  // limit and comes on top of it, so the result can be longer than limit.
  std::string_view kept = core::truncate_utf8(text, limit);
  return fmt::format(fmt::runtime(kTruncatedFormat), kept, limit);
}

}  // namespace velk::engine
