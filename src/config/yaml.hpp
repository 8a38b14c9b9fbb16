// The YAML layer: one document parsed into an immutable node tree, and the
// YAML value type that configuration records keep raw (connector, output and
// approval entries, tool-step arguments).
//
// Nodes keep what the reading rules need: the scalar text as delivered by the
// parser, its style, its tag and its position. Anchors and aliases become
// shared nodes, so an alias costs nothing to hold; every reader walks the tree
// through `YamlValue`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/read_error.hpp"

namespace velk::config {

// A position as the parser reports it: line and column counted from zero; the
// column counts characters.
struct YamlMark {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const YamlMark&) const = default;
};

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct YamlNode;

class YamlValue {
 public:
  // The resolved kind: plain scalars by the YAML 1.2 core schema (a decimal
  // with a leading zero such as `010` stays a string), quoted and block
  // scalars as strings, `!!null`, `!!bool`, `!!int`, `!!float` and `!!str`
  // forcing their type, and any other tag making a tagged value.
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

  // The null value (an empty plain scalar with no position).
  YamlValue();
  explicit YamlValue(std::shared_ptr<const YamlNode> node) : node_(std::move(node)) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_scalar() const;
  bool is_sequence() const;  // a sequence node, tagged or not
  bool is_mapping() const;   // a mapping node, tagged or not
  // An empty plain scalar without tag: what a key with nothing after its colon holds.
  bool is_empty_plain() const;
  // A plain null form (empty, `~`, `null`, `Null`, `NULL`), untagged or tagged `!!null`.
  bool is_plain_null() const;

  // Scalar content as delivered by the parser (quotes and escapes processed);
  // empty for collections.
  const std::string& scalar_text() const;
  ScalarStyle style() const;
  // The tag as written in its resolved form: "!name" for local tags, the full
  // "tag:yaml.org,2002:..." URI for the standard ones; empty when untagged.
  const std::string& tag() const;
  std::optional<YamlMark> mark() const;

  // Resolved scalar values; nullopt when the value is not of that kind.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;  // non-negative integers
  std::optional<std::int64_t> as_i64() const;   // integers within i64
  std::optional<double> as_double() const;      // floats and integers
  // The text of a value of kind String.
  std::optional<std::string> as_string() const;

  // Children of a sequence or mapping node (empty otherwise).
  const std::vector<YamlValue>& items() const;
  const std::vector<std::pair<YamlValue, YamlValue>>& entries() const;
  // The value of the last entry whose key is the string `key`, if any.
  std::optional<YamlValue> get(std::string_view key) const;
  // For a tagged value: the same node without its tag.
  YamlValue untagged() const;

  // Structural equality of resolved values (tags included, positions ignored).
  bool operator==(const YamlValue& other) const;

  const YamlNode& node() const { return *node_; }
  const std::shared_ptr<const YamlNode>& node_ptr() const { return node_; }

 private:
  std::shared_ptr<const YamlNode> node_;
};

struct YamlNode {
  enum class Type { Scalar, Sequence, Mapping };
  Type type = Type::Scalar;
  std::string text;
  ScalarStyle style = ScalarStyle::Plain;
  std::string tag;
  std::optional<YamlMark> mark;
  std::vector<YamlValue> items;
  std::vector<std::pair<YamlValue, YamlValue>> entries;
  // Collection nesting below and including this node, aliases followed.
  std::uint32_t height = 0;
};

inline constexpr std::size_t kYamlMaxDepth = 128;
// Most nodes one document may expand to when aliases are followed; a document
// beyond it ("billion laughs") is refused before any reader walks it.
inline constexpr std::uint64_t kYamlMaxExpandedNodes = 1'000'000;

inline constexpr std::string_view kYamlMultiDocMessage =
    "deserializing from YAML containing more than one document is not supported";
inline constexpr std::string_view kYamlRecursionMessage = "recursion limit exceeded";
inline constexpr std::string_view kYamlRepetitionMessage = "repetition limit exceeded";

// Parses `text` as one YAML document. A text without a document gives the
// null value (no position). Errors are placed (1-based line, byte column).
std::expected<YamlValue, core::ReadError> parse_yaml(std::string_view text);

// Phrase of what a value is, for "invalid type/value: {}" messages.
std::string yaml_found(const YamlValue& v);

// Gives `err` the position of `mark` in `text` (converting the character
// column into bytes) unless it has one already.
core::ReadError& place_at_mark(core::ReadError& err, std::string_view text,
                               const std::optional<YamlMark>& mark);

// Checks what the reading of a whole YAML value refuses: a mapping that
// repeats a key ("duplicate entry with key ...") and a `!!null`, `!!bool`,
// `!!int` or `!!float` tag on a scalar that is not of that type.
std::expected<void, core::ReadError> check_yaml_value(const YamlValue& v, std::string_view text);

}  // namespace velk::config
