#include "config/env_refs.hpp"

#include <algorithm>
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

}  // namespace

std::vector<EnvReference> scan_env_references(std::string_view text, const std::filesystem::path& file) {
  std::vector<EnvReference> out;
  std::vector<YamlMark> marks;  // the parser's position of each: line and characters before it, from zero
  std::size_t line = 0, line_begin = 0, counted = 0;  // line feeds before `counted` are counted
  for (const Placeholder& p : find_placeholders(text)) {
    if (p.on_comment_line || !p.name.starts_with(kEnvPrefix)) continue;
    for (; counted < p.begin; ++counted) {
      if (text[counted] == '\n') {
        ++line;
        line_begin = counted + 1;
      }
    }
    std::size_t chars = 0;
    for (std::size_t i = line_begin; i < p.begin; ++i) chars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    marks.push_back({line, chars});
    out.push_back({.name = std::string(p.name.substr(kEnvPrefix.size())),
                   .file = file,
                   .line = line + 1,
                   .column = p.begin - line_begin + 1,
                   .field = {}});
  }
  if (out.empty()) return out;

  // The field of each placeholder: that of the last node starting at or
  // before it (a scalar's text follows its start; a trailing comment stays
  // with the value before it).
  auto doc = parse_yaml(text);
  if (!doc) return out;
  std::vector<PlacedNode> nodes;
  std::unordered_set<const YamlNode*> seen;
  place_nodes(*doc, "", nodes, seen);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const PlacedNode& a, const PlacedNode& b) { return before(a.mark, b.mark); });
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto after = std::upper_bound(nodes.begin(), nodes.end(), marks[i],
                                  [](const YamlMark& m, const PlacedNode& n) { return before(m, n.mark); });
    if (after != nodes.begin()) out[i].field = std::prev(after)->field;
  }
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
