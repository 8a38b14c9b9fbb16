#include "config/env_refs.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/template.hpp"
#include "config/yaml.hpp"

namespace velk::config {

namespace {

constexpr std::string_view kEnvPrefix = "env.";
constexpr std::string_view kPlainNames[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL",
                                            "PWD",  "TMPDIR", "TERM", "TZ",     "LANG"};

// A node's start and the field it belongs to.
struct PlacedNode {
  YamlMark mark;
  std::string field;
};

bool before(const YamlMark& a, const YamlMark& b) { return a.line != b.line ? a.line < b.line : a.column < b.column; }

std::string child_field(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Every node of the document with its field, each shared (aliased) node once.
void place_nodes(const YamlValue& v, const std::string& field, std::vector<PlacedNode>& out,
                 std::unordered_set<const YamlNode*>& seen) {
  if (!seen.insert(&v.node()).second) return;
  if (auto m = v.mark()) out.push_back({*m, field});
  if (v.is_mapping()) {
    for (const auto& [key, value] : v.entries()) {
      const std::string inner = key.is_scalar() ? child_field(field, key.scalar_text()) : field;
      if (auto m = key.mark()) out.push_back({*m, inner});
      place_nodes(value, inner, out, seen);
    }
  } else if (v.is_sequence()) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size(); ++i) place_nodes(items[i], fmt::format("{}[{}]", field, i), out, seen);
  }
}

// Every node of the document with its field, in text order.
std::vector<PlacedNode> placed_nodes(const YamlValue& doc) {
  std::vector<PlacedNode> nodes;
  std::unordered_set<const YamlNode*> seen;
  place_nodes(doc, "", nodes, seen);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const PlacedNode& a, const PlacedNode& b) { return before(a.mark, b.mark); });
  return nodes;
}

// The field of the last node starting at or before `mark`; "" before every node.
std::string field_at(const std::vector<PlacedNode>& nodes, const YamlMark& mark) {
  auto after = std::upper_bound(nodes.begin(), nodes.end(), mark,
                                [](const YamlMark& m, const PlacedNode& n) { return before(m, n.mark); });
  return after == nodes.begin() ? std::string() : std::prev(after)->field;
}

// Where the parser places byte offsets of one text: its line from zero and
// the characters before it on that line. Offsets are taken in text order and
// the cursor only moves forward, so each byte is looked at once however many
// offsets a line holds; an offset before the last one starts over.
class MarkCursor {
 public:
  explicit MarkCursor(std::string_view text) : text_(text) {}

  YamlMark at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < counted_) line_ = line_begin_ = counted_ = chars_ = 0;
    for (; counted_ < offset; ++counted_) {
      const char c = text_[counted_];
      if (c == '\n') {
        ++line_;
        line_begin_ = counted_ + 1;
        chars_ = 0;
      } else {
        chars_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }
    }
    return {line_, chars_};
  }
  // The byte offset of the start of the line of the last offset taken.
  std::size_t line_begin() const { return line_begin_; }

 private:
  std::string_view text_;
  // Bytes before `counted_` are counted: the line feeds among them, and the
  // characters from `line_begin_` on.
  std::size_t line_ = 0, line_begin_ = 0, counted_ = 0, chars_ = 0;
};

bool at_or_under(std::string_view field, std::string_view place) {
  if (!field.starts_with(place)) return false;
  return field.size() == place.size() || field[place.size()] == '.' || field[place.size()] == '[';
}

std::string place_of(const EnvReference& r) {
  return r.field.empty() ? fmt::format(fmt::runtime(kLinePlace), r.line) : r.field;
}

// "environment variable NAME is not set (<place>)" for each unset reference
// of `refs` that `keep` takes, each variable and place once.
std::string unset_list(std::span<const EnvReference> refs, const std::function<bool(const EnvReference&)>& keep) {
  std::string out;
  std::set<std::pair<std::string, std::string>> said;
  for (const EnvReference& r : refs) {
    if (!keep(r) || env_reference_resolves(r.name)) continue;
    std::string place = place_of(r);
    if (!said.emplace(r.name, place).second) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format(fmt::runtime(kEnvUnset), r.name, place);
  }
  return out;
}

bool is_empty_variable(std::string_view name) {
  const auto value = env_value(name);
  return value && value->empty();
}

}  // namespace

bool env_reference_resolves(std::string_view name) {
  return env_value(name).has_value();
}

std::optional<std::string> yaml_field_at(std::string_view text, std::size_t offset) {
  auto doc = parse_yaml(text);
  if (!doc) return std::nullopt;
  return field_at(placed_nodes(*doc), MarkCursor(text).at(offset));
}

std::optional<std::string> unresolved_env_reason(std::span<const EnvReference> as_written, std::string_view place,
                                                 EnvPlace match) {
  auto here = [&](const EnvReference& r) {
    return match == EnvPlace::Exact ? r.field == place : at_or_under(r.field, place);
  };
  const auto first_here = std::find_if(as_written.begin(), as_written.end(), here);
  if (first_here == as_written.end()) return std::nullopt;
  std::string own = unset_list(as_written, here);
  if (!own.empty()) return own;
  std::string elsewhere = unset_list(as_written, [](const EnvReference&) { return true; });
  if (!elsewhere.empty()) return fmt::format("{}; {}", elsewhere, kKeptAsWrittenNote);
  return fmt::format(fmt::runtime(kEnvNotSubstituted), first_here->name, place_of(*first_here));
}

std::optional<std::string> empty_env_reason(std::span<const EnvReference> substituted, std::string_view place,
                                            EnvPlace match, std::size_t failed_line) {
  auto here = [&](const EnvReference& r) {
    if (match == EnvPlace::Within) return place.empty() || at_or_under(r.field, place);
    return r.field == place;
  };
  const bool failed_at_one = std::any_of(substituted.begin(), substituted.end(), [&](const EnvReference& r) {
    return here(r) && (failed_line == 0 || r.line == failed_line) && is_empty_variable(r.name);
  });
  if (!failed_at_one) return std::nullopt;
  std::string out;
  std::set<std::pair<std::string, std::string>> said;
  for (const EnvReference& r : substituted) {
    if (!here(r) || !is_empty_variable(r.name)) continue;
    std::string at = place_of(r);
    if (!said.emplace(r.name, at).second) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format(fmt::runtime(kEnvEmpty), r.name, at);
  }
  return out;
}

std::size_t reported_line(std::string_view message) {
  constexpr std::string_view kAt = " at line ";
  const auto at = message.rfind(kAt);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = message.substr(at + kAt.size());
  std::size_t line = 0, digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 18; ++digits)
    line = line * 10 + static_cast<std::size_t>(rest[digits] - '0');
  if (digits == 0 || !rest.substr(digits).starts_with(" column ")) return 0;
  return line;
}

std::vector<EnvReference> scan_env_references(std::string_view text, const std::filesystem::path& file) {
  std::vector<EnvReference> out;
  std::vector<YamlMark> marks;  // the parser's position of each
  MarkCursor cursor(text);
  for (const Placeholder& p : find_placeholders(text)) {
    if (p.on_comment_line || !p.name.starts_with(kEnvPrefix)) continue;
    const YamlMark mark = cursor.at(p.begin);
    marks.push_back(mark);
    out.push_back({.name = std::string(p.name.substr(kEnvPrefix.size())),
                   .file = file,
                   .line = mark.line + 1,
                   .column = p.begin - cursor.line_begin() + 1,
                   .field = {}});
  }
  if (out.empty()) return out;

  // The field of each placeholder: that of the last node starting at or
  // before it (a scalar's text follows its start; a trailing comment stays
  // with the value before it).
  auto doc = parse_yaml(text);
  if (!doc) return out;
  const std::vector<PlacedNode> nodes = placed_nodes(*doc);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].field = field_at(nodes, marks[i]);
  return out;
}

bool is_plain_environment_name(std::string_view name) {
  return name.starts_with("LC_") || std::find(std::begin(kPlainNames), std::end(kPlainNames), name) != std::end(kPlainNames);
}

std::set<std::string> secret_env_names(const std::vector<EnvReference>& refs) {
  std::set<std::string> names;
  for (const EnvReference& r : refs) {
    if (!is_plain_environment_name(r.name)) names.insert(r.name);
  }
  return names;
}

}  // namespace velk::config
