/*
 * Turns YAML text into a tree of shared nodes and reads typed values from it. `parse_yaml` feeds
 * libyaml's events to `Composer`, which stacks the open collections, resolves an alias by sharing
 * the anchored node, and caps both depth and expanded size. Scalars keep their text, style and
 * tag; their type is worked out afresh by `resolve_scalar` each time it is asked for.
 * `check_yaml_value` is a separate pass for forced tags that do not fit and for duplicate keys,
 * both of which parsing lets through. Errors get their line and column from `place_at_mark`.
 */
#include "config/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace velk::config {

using core::ReadError;

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// libyaml delivers the `!!` shorthand expanded, so `!!null` in a file arrives as this full text
// and is compared as such.
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

// One node serves all default-constructed values, so making one allocates nothing after the first.
// Being local to the function, it also exists in time for values built during static
// initialization.
const std::shared_ptr<const YamlNode>& null_node() {
  static const auto node = std::make_shared<const YamlNode>();
  return node;
}

// Only these spellings count, so `nULL` stays a string. The empty text is included, which makes
// `key:` with nothing after it a null.
bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// `yes`, `no`, `on` and `off` are not booleans here and stay strings.
std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A resolved number: an integer (unsigned when non-negative) or a float.
struct Number {
  // Says which one of the three fields below holds the value; the other two keep their zeros and
  // must not be read.
  enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// Checks the whole form by hand before converting, because `std::from_chars` accepts less in one
// place (a leading `+`) and more in another (`inf` and `nan` without a dot). The sign is taken off
// first and put back on the result.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compares the text with its sign still on, so `-.nan` does not match; it has no digits either
  // and ends up as no number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent.
  std::size_t p = 0;
  std::size_t mant_digits = 0;
  while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p, ++mant_digits;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p, ++mant_digits;
  }
  // Digits on both sides of the dot were counted together: `1.` and `.5` pass, a lone `.` or a
  // word such as `inf` stops here.
  if (mant_digits == 0) return std::nullopt;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p, ++exp_digits;
    // An exponent mark needs digits, so `1e` and `1e+` are no numbers.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, as in `1.2.3` or `10ms`, makes the text no number.
  if (p != body.size()) return std::nullopt;
  std::string buf(body);
  if (buf.front() == '.') buf.insert(buf.begin(), '0');
  double v = 0;
  auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  if (ptr != buf.data() + buf.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity, underflow zero, as a YAML float reads.
    bool big = buf.find_first_of("eE") != std::string::npos &&
               buf[buf.find_first_of("eE") + 1] != '-';
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Integer forms: [-+]? then decimal (no leading zero), 0x, 0o or 0b digits.
// A decimal too large for 64 bits reads as a float; other forms that
// overflow are no number.
std::optional<Number> parse_int(std::string_view s) {
  // The sign is split off before the base prefix is looked for, so `-0x10` reads as -16.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  // More than two characters are required, so a bare `0x` falls to the leading-zero branch below
  // and is no integer.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    return std::nullopt;  // leading zero: a string
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The loop goes on after an overflow, so that a wrong character further along still rejects the
  // text.
  for (char c : body) {
    int d = core::hex_digit_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    auto ud = static_cast<std::uint64_t>(d);
    // Tests before multiplying, as the product itself would wrap. With base 10 and `mag` at
    // 1844674407370955161, a next digit 5 gives exactly the largest 64-bit value and passes, while
    // 6 lowers the limit to 1844674407370955160 and counts as overflow.
    if (!overflow && mag > (max - ud) / static_cast<std::uint64_t>(base)) overflow = true;
    if (!overflow) mag = mag * static_cast<std::uint64_t>(base) + ud;
  }
  Number n;
  auto as_float = [&]() -> std::optional<Number> {
    if (base != 10) return std::nullopt;
    auto f = parse_float(s);
    if (!f) return std::nullopt;
    Number x;
    x.type = Number::Type::Float;
    x.d = *f;
    return x;
  };
  if (overflow) return as_float();
  // `-0` skips this branch and becomes an unsigned 0, so `Signed` is used only for values below
  // zero.
  if (neg && mag != 0) {
    // The magnitude of the smallest `int64_t`, 9223372036854775808, is one more than the largest
    // positive value.
    constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (mag > kMinMagnitude) return as_float();
    n.type = Number::Type::Signed;
    // The smallest value is written out directly, since its magnitude does not fit in an `int64_t`
    // to be negated there.
    n.i = mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
    return n;
  }
  n.type = Number::Type::Unsigned;
  n.u = mag;
  return n;
}

// Sign and decimal digits only: a decimal integer form (with a leading zero
// when it did not read as an integer, which keeps it a string).
bool all_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// `b` has meaning only when `kind` is Bool, and `num` only when it is Int or Float.
struct Resolved {
  YamlValue::Kind kind = YamlValue::Kind::Null;
  bool b = false;
  Number num;
};

// Resolves a scalar node. A forced tag whose text does not fit its type
// resolves as a string (check_yaml_value reports it).
Resolved resolve_scalar(const YamlNode& n) {
  using K = YamlValue::Kind;
  Resolved r;
  const std::string& t = n.text;
  std::string_view tag = n.tag;
  // Tries the integer forms first, so `12` is an Int and `12.0` a Float. On success it fills `r`;
  // on failure it leaves `r` as it was.
  auto as_number = [&](bool allow_int, bool allow_float) -> bool {
    if (allow_int) {
      if (auto i = parse_int(t)) {
        r.num = *i;
        r.kind = i->type == Number::Type::Float ? K::Float : K::Int;
        return true;
      }
    }
    // Keeps a text such as `007` out of the float reader, which would turn it into 7. `007.5` has
    // a dot and still reads as the float 7.5.
    if (allow_float && !all_digits(t)) {
      if (auto f = parse_float(t)) {
        r.num.type = Number::Type::Float;
        r.num.d = *f;
        r.kind = K::Float;
        return true;
      }
    }
    return false;
  };
  if (tag.empty()) {
    // Quoted and block scalars without a tag are strings whatever they contain: `"12"` and
    // `'true'` are not converted.
    if (n.style != ScalarStyle::Plain) {
      r.kind = K::String;
      return r;
    }
    // Null and boolean spellings are tried before numbers, and what matches none of them is a
    // string.
    if (is_null_text(t)) {
      r.kind = K::Null;
      return r;
    }
    if (auto b = bool_text(t)) {
      r.kind = K::Bool;
      r.b = *b;
      return r;
    }
    if (as_number(true, true)) return r;
    r.kind = K::String;
    return r;
  }
  // Set ahead of the tag tests, so a forced tag that does not fit leaves String behind.
  // `ValueChecker` detects the misfit by exactly that difference between tag and kind.
  r.kind = K::String;
  if (tag == kTagStr || tag == "!") return r;
  if (tag == kTagNull) {
    if (is_null_text(t)) r.kind = K::Null;
    return r;
  }
  if (tag == kTagBool) {
    if (auto b = bool_text(t)) {
      r.kind = K::Bool;
      r.b = *b;
    }
    return r;
  }
  if (tag == kTagInt) {
    // A decimal beyond 64 bits comes back from `parse_int` as a Float, which an integer tag does
    // not accept.
    if (auto i = parse_int(t); i && i->type != Number::Type::Float) {
      r.num = *i;
      r.kind = K::Int;
    }
    return r;
  }
  if (tag == kTagFloat) {
    // A float tag also accepts integer forms: `!!float 12` gives 12.0, and `!!float 0x10` gives
    // 16.0.
    if (auto i = parse_int(t)) {
      r.kind = K::Float;
      r.num.type = Number::Type::Float;
      r.num.d = i->type == Number::Type::Unsigned ? static_cast<double>(i->u)
                : i->type == Number::Type::Signed ? static_cast<double>(i->i)
                                                  : i->d;
    } else {
      as_number(false, true);
    }
    return r;
  }
  // A tag not handled above is left for the reader of the value to interpret; `untagged()` gives
  // the content without it.
  r.kind = K::Tagged;
  return r;
}

// With any other tag, such as `!custom`, `kind()` reports Tagged, while `is_sequence()` and
// `is_mapping()` still answer by the node's shape.
bool collection_tag_is_plain(std::string_view tag) {
  return tag.empty() || tag == "!" || tag == kTagSeq || tag == kTagMap;
}

// Byte offset of the start of 0-based line `line`, or text.size() past the end.
std::size_t line_start(std::string_view text, std::size_t line) {
  std::size_t off = 0;
  for (std::size_t l = 0; l < line; ++l) {
    auto nl = text.find('\n', off);
    if (nl == std::string_view::npos) return text.size();
    off = nl + 1;
  }
  return off;
}

}  // namespace

// ---- YamlValue ----

YamlValue::YamlValue() : node_(null_node()) {}

// Nothing is cached: each call on a scalar resolves its text again, so code that asks repeatedly
// should keep the answer.
YamlValue::Kind YamlValue::kind() const {
  const YamlNode& n = *node_;
  switch (n.type) {
    case YamlNode::Type::Scalar:
      return resolve_scalar(n).kind;
    case YamlNode::Type::Sequence:
      return collection_tag_is_plain(n.tag) ? Kind::Sequence : Kind::Tagged;
    case YamlNode::Type::Mapping:
      return collection_tag_is_plain(n.tag) ? Kind::Mapping : Kind::Tagged;
  }
  return Kind::Null;
}

// These three look at the node's shape alone and ignore its tag, unlike `kind()`.
bool YamlValue::is_scalar() const { return node_->type == YamlNode::Type::Scalar; }
bool YamlValue::is_sequence() const { return node_->type == YamlNode::Type::Sequence; }
bool YamlValue::is_mapping() const { return node_->type == YamlNode::Type::Mapping; }

// Tells a value left out, as in `key:`, from a null that was written, such as `~`.
bool YamlValue::is_empty_plain() const {
  return is_scalar() && node_->style == ScalarStyle::Plain && node_->tag.empty() && node_->text.empty();
}

// Stricter than `kind()` being Null: a quoted `!!null "~"` has that kind but is not plain, so it
// does not count here.
bool YamlValue::is_plain_null() const {
  return is_scalar() && node_->style == ScalarStyle::Plain &&
         (node_->tag.empty() || node_->tag == kTagNull) && is_null_text(node_->text);
}

const std::string& YamlValue::scalar_text() const { return node_->text; }
ScalarStyle YamlValue::style() const { return node_->style; }
const std::string& YamlValue::tag() const { return node_->tag; }
std::optional<YamlMark> YamlValue::mark() const { return node_->mark; }

std::optional<bool> YamlValue::as_bool() const {
  if (!is_scalar()) return std::nullopt;
  auto r = resolve_scalar(*node_);
  if (r.kind != Kind::Bool) return std::nullopt;
  return r.b;
}

// Negative integers give nothing, and neither does a Float of whole value such as `3.0`.
std::optional<std::uint64_t> YamlValue::as_u64() const {
  if (!is_scalar()) return std::nullopt;
  auto r = resolve_scalar(*node_);
  if (r.kind != Kind::Int || r.num.type != Number::Type::Unsigned) return std::nullopt;
  return r.num.u;
}

std::optional<std::int64_t> YamlValue::as_i64() const {
  if (!is_scalar()) return std::nullopt;
  auto r = resolve_scalar(*node_);
  if (r.kind != Kind::Int) return std::nullopt;
  if (r.num.type == Number::Type::Signed) return r.num.i;
  // An unsigned value above the `int64_t` range gives nothing instead of wrapping to a negative
  // number.
  if (r.num.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(r.num.u);
}

// Integers are accepted too and converted, which can round those beyond 2^53.
std::optional<double> YamlValue::as_double() const {
  if (!is_scalar()) return std::nullopt;
  auto r = resolve_scalar(*node_);
  if (r.kind == Kind::Float) return r.num.d;
  if (r.kind != Kind::Int) return std::nullopt;
  return r.num.type == Number::Type::Signed ? static_cast<double>(r.num.i) : static_cast<double>(r.num.u);
}

// Only a value that resolves to String qualifies, so an unquoted `12` or `true` gives nothing;
// `scalar_text()` returns the text in either case.
std::optional<std::string> YamlValue::as_string() const {
  if (!is_scalar() || kind() != Kind::String) return std::nullopt;
  return node_->text;
}

const std::vector<YamlValue>& YamlValue::items() const { return node_->items; }
const std::vector<std::pair<YamlValue, YamlValue>>& YamlValue::entries() const { return node_->entries; }

// Only keys that resolve to strings match, so `get("1")` does not find an unquoted `1:`. The loop
// runs to the end, so with a repeated key the last entry wins.
std::optional<YamlValue> YamlValue::get(std::string_view key) const {
  std::optional<YamlValue> found;
  for (const auto& [k, v] : node_->entries) {
    if (k.is_scalar() && k.kind() == Kind::String && k.scalar_text() == key) found = v;
  }
  return found;
}

// Copies only this node and shares its children. The original stays as it is, because other values
// may hold the same node. Without the tag a plain `!custom 12` resolves as the integer 12.
YamlValue YamlValue::untagged() const {
  if (node_->tag.empty()) return *this;
  auto copy = std::make_shared<YamlNode>(*node_);
  copy->tag.clear();
  return YamlValue(std::move(copy));
}

// Compares resolved values, not spelling: `0x10` equals `16` and `~` equals `null`, but `1` and
// `1.0` differ in kind. Style and position play no part.
bool YamlValue::operator==(const YamlValue& other) const {
  // Values that share a node, such as an anchor and its alias, are settled here without walking
  // their contents.
  if (node_ == other.node_) return true;
  Kind k = kind();
  if (k != other.kind()) return false;
  const YamlNode& a = *node_;
  const YamlNode& b = *other.node_;
  switch (k) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return *as_bool() == *other.as_bool();
    case Kind::Int:
      // Both readings are needed. Above the `int64_t` range `as_i64()` is empty on both sides,
      // which alone would make different values look equal; below zero the same holds for
      // `as_u64()`.
      return as_i64() == other.as_i64() && as_u64() == other.as_u64();
    case Kind::Float: {
      double x = *as_double(), y = *other.as_double();
      // NaN counts as equal to NaN, unlike with a bare `==`.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Kind::String:
      return a.text == b.text;
    case Kind::Tagged:
      return a.tag == b.tag && untagged() == other.untagged();
    case Kind::Sequence:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!(a.items[i] == b.items[i])) return false;
      }
      return true;
    case Kind::Mapping:
      if (a.entries.size() != b.entries.size()) return false;
      // Entries are compared pairwise in written order, so two mappings with the same entries in
      // another order are unequal.
      for (std::size_t i = 0; i < a.entries.size(); ++i) {
        if (!(a.entries[i].first == b.entries[i].first) || !(a.entries[i].second == b.entries[i].second)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// ---- Errors and positions ----

std::string yaml_found(const YamlValue& v) {
  using K = YamlValue::Kind;
  // A custom tag is dropped first, so the error describes what was written beneath it. Afterwards
  // the kind can no longer be Tagged, and that case below only completes the switch.
  YamlValue x = v.kind() == K::Tagged ? v.untagged() : v;
  switch (x.kind()) {
    case K::Null:
      return core::found_unit();
    case K::Bool:
      return core::found_bool(*x.as_bool());
    case K::Int:
      // An integer that does not fit unsigned is negative, so `as_i64()` surely holds a value on
      // the next line.
      if (auto u = x.as_u64()) return core::found_unsigned(*u);
      return core::found_signed(*x.as_i64());
    case K::Float:
      return core::found_float(*x.as_double());
    case K::String:
      return core::found_string(x.scalar_text());
    case K::Sequence:
      return core::found_sequence();
    case K::Mapping:
      return core::found_map();
    case K::Tagged:
      break;
  }
  return core::found_string(x.scalar_text());
}

// Turns the parser's position into the one an error carries. The first place set wins, so an outer
// caller cannot overwrite a more exact inner one.
ReadError& place_at_mark(ReadError& err, std::string_view text, const std::optional<YamlMark>& mark) {
  if (!mark || err.placed()) return err;
  if (text.empty()) {  // no text at hand (a value read apart from its file): the parser's own column
    err.place(mark->line + 1, mark->column);
    return err;
  }
  std::size_t start = line_start(text, mark->line);
  std::size_t off = start;
  // libyaml counts columns in characters, while the error gets bytes from the line start. In `é:
  // x` the `x` is at column 3 but byte 4. The step of at least 1 keeps the loop moving on any
  // byte.
  for (std::size_t c = 0; c < mark->column && off < text.size() && text[off] != '\n'; ++c) {
    off += std::max<std::size_t>(1, core::utf8_char_len(static_cast<unsigned char>(text[off])));
  }
  // A character cut off at the end of the text could carry `off` past it, so it is clamped.
  err.place(mark->line + 1, std::min(off, text.size()) - start);
  return err;
}

namespace {

std::string key_phrase(const YamlValue& k) {
  using K = YamlValue::Kind;
  switch (k.kind()) {
    case K::String:
      // Relies on `found_string` putting exactly seven bytes before the quoted text; a change to
      // that wording must be matched here.
      return core::found_string(k.scalar_text()).substr(7);  // the quoted text
    case K::Null:
      return "null";
    case K::Bool:
    case K::Int:
    case K::Float:
      return k.scalar_text();
    default:
      return {};
  }
}

// A text that two scalar keys share exactly when they are equal values.
std::optional<std::string> canonical_key(const YamlValue& k) {
  using K = YamlValue::Kind;
  // The first letter keeps kinds apart: the integer `1` becomes `i1`, the string `"1"` becomes
  // `s1` and `true` becomes `b1`. Equal integers meet in one text, as `0x10` and `16` both give
  // `i16`.
  switch (k.kind()) {
    case K::Null: return std::string("n");
    case K::Bool: return std::string(*k.as_bool() ? "b1" : "b0");
    case K::Int:
      if (auto u = k.as_u64()) return "i" + std::to_string(*u);
      return "i" + std::to_string(*k.as_i64());
    case K::Float: return fmt::format("f{}", *k.as_double());
    case K::String: return "s" + k.scalar_text();
    // Collections and tagged values have no such text, and the checker compares them one by one.
    default: return std::nullopt;
  }
}

// Walks a value depth first and stops at the first fault. `text` is the source the marks refer to,
// or empty when there is none.
struct ValueChecker {
  std::string_view text;
  std::set<const YamlNode*> done;

  std::expected<void, ReadError> check(const YamlValue& v) {
    const YamlNode* n = &v.node();
    // An aliased node is reached from several places but checked once, so the work follows the
    // nodes written and not their expanded number.
    if (!done.insert(n).second) return {};
    if (v.is_scalar()) {
      std::string_view tag = v.tag();
      auto k = v.kind();
      const char* want = nullptr;
      if (tag == kTagNull && k != YamlValue::Kind::Null) want = "null";
      if (tag == kTagBool && k != YamlValue::Kind::Bool) want = "a boolean";
      if (tag == kTagInt && k != YamlValue::Kind::Int) want = "an integer";
      if (tag == kTagFloat && k != YamlValue::Kind::Float) want = "a float";
      if (want) {
        auto e = ReadError::invalid_value(core::found_string(v.scalar_text()), want);
        return std::unexpected(place_at_mark(e, text, v.mark()));
      }
      return {};
    }
    for (const auto& item : v.items()) {
      if (auto r = check(item); !r) return r;
    }
    const auto& entries = v.entries();
    std::set<std::string> scalar_keys;
    std::vector<std::size_t> complex_keys;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const YamlValue& key = entries[i].first;
      // Key and value are checked before the duplicate test, so a fault inside a repeated entry is
      // reported ahead of the repetition.
      if (auto r = check(key); !r) return r;
      if (auto r = check(entries[i].second); !r) return r;
      bool dup = false;
      if (auto canon = canonical_key(key)) {
        dup = !scalar_keys.insert(*canon).second;
      } else {
        // Compares with each earlier key that has no canonical text. This is quadratic, but only
        // in the number of such keys.
        for (std::size_t j : complex_keys) dup = dup || entries[j].first == key;
        complex_keys.push_back(i);
      }
      if (dup) {
        std::string phrase = key_phrase(key);
        auto e = ReadError(phrase.empty() ? std::string("duplicate entry in mapping")
                                          : fmt::format("duplicate entry with key {}", phrase));
        return std::unexpected(place_at_mark(e, text, key.mark()));
      }
    }
    return {};
  }
};

// ---- Parser ----

struct Frame {
  // A collection whose end event has not come yet. The anchor name waits here until the collection
  // is complete.
  std::shared_ptr<YamlNode> node;
  std::string anchor;
  // A separate flag, because the default `key` is itself a valid null key and could not show that
  // none is pending.
  bool has_key = false;
  YamlValue key;
  // Nodes this collection stands for with its aliases written out, itself included: `[1, 2]` comes
  // to 3.
  std::uint64_t expanded = 1;
};

class Composer {
 public:
  explicit Composer(std::string_view text) : text_(text) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps the pointer and does not copy the input, so the text must outlive the
    // `Composer`.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Composer() { yaml_parser_delete(&parser_); }
  // The parser struct owns memory that the destructor frees; a copy would free it twice.
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  std::expected<YamlValue, ReadError> run() {
    std::optional<YamlValue> root;
    bool in_document = false;
    bool had_document = false;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser_, &ev)) return std::unexpected(parser_error());
      // Releases the event at the end of each round and on each early return. Whatever is kept
      // from an event is therefore copied into strings first.
      struct Guard {
        yaml_event_t* e;
        ~Guard() { yaml_event_delete(e); }
      } guard{&ev};
      YamlMark mark{ev.start_mark.line, ev.start_mark.column};
      switch (ev.type) {
        case YAML_STREAM_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          // Text without any document, such as an empty file or one of comments only, reads as
          // null.
          return root ? *root : YamlValue();
        case YAML_DOCUMENT_START_EVENT:
          // Only one document is accepted; a second start is an error even if nothing follows it.
          if (had_document) return fail(ReadError(std::string(kYamlMultiDocMessage)), mark);
          in_document = true;
          had_document = true;
          anchors_.clear();
          break;
        case YAML_DOCUMENT_END_EVENT:
          in_document = false;
          break;
        case YAML_ALIAS_EVENT: {
          std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
          auto it = anchors_.find(name);
          // A collection's anchor is registered at its end, so `&a [*a]` fails here instead of
          // building a node that contains itself.
          if (it == anchors_.end()) return fail(ReadError(fmt::format("unknown anchor `{}`", name)), mark);
          const auto& [value, size] = it->second;
          // The alias brings its whole subtree to the current depth, so its height is added to the
          // open collections.
          if (stack_.size() + value.node().height > kYamlMaxDepth) {
            return fail(ReadError(std::string(kYamlRecursionMessage)), mark);
          }
          // Charges the full expanded size on each use. In a list of `&x [1, 2]` and `*x`, the
          // alias adds 3 to the 4 nodes already counted, giving 7.
          if (auto r = add_node(value, size, mark, root); !r) return std::unexpected(r.error());
          break;
        }
        case YAML_SCALAR_EVENT: {
          auto node = std::make_shared<YamlNode>();
          node->type = YamlNode::Type::Scalar;
          // Copied by length, since an escaped `\0` in a double-quoted scalar may put a zero byte
          // inside the text.
          node->text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
          switch (ev.data.scalar.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE: node->style = ScalarStyle::SingleQuoted; break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node->style = ScalarStyle::DoubleQuoted; break;
            case YAML_LITERAL_SCALAR_STYLE: node->style = ScalarStyle::Literal; break;
            case YAML_FOLDED_SCALAR_STYLE: node->style = ScalarStyle::Folded; break;
            default: node->style = ScalarStyle::Plain; break;
          }
          if (ev.data.scalar.tag) node->tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
          node->mark = mark;
          YamlValue v(node);
          // Assignment lets a later anchor of the same name replace the earlier one; aliases
          // already resolved keep their node.
          if (ev.data.scalar.anchor) anchors_[reinterpret_cast<const char*>(ev.data.scalar.anchor)] = {v, 1};
          if (auto r = add_node(v, 1, mark, root); !r) return std::unexpected(r.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Counts the collection about to open, so exactly `kYamlMaxDepth` levels are allowed.
          if (stack_.size() + 1 > kYamlMaxDepth) return fail(ReadError(std::string(kYamlRecursionMessage)), mark);
          if (auto r = count(1, mark); !r) return std::unexpected(r.error());
          Frame f;
          f.node = std::make_shared<YamlNode>();
          bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          f.node->type = seq ? YamlNode::Type::Sequence : YamlNode::Type::Mapping;
          f.node->mark = mark;
          const unsigned char* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
          const unsigned char* anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
          if (tag) f.node->tag = reinterpret_cast<const char*>(tag);
          if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
          f.node->height = 1;
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // libyaml pairs each end event with a start, so the stack cannot be empty here.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          YamlValue v(f.node);
          if (!f.anchor.empty()) anchors_[f.anchor] = {v, f.expanded};
          // Uses `attach` and not `add_node`: the collection was counted at its start and its
          // children as they arrived, so counting again would double them.
          if (auto r = attach(v, f.expanded, root); !r) return std::unexpected(r.error());
          break;
        }
        case YAML_NO_EVENT:
          break;
      }
      (void)in_document;
    }
  }

 private:
  std::unexpected<ReadError> fail(ReadError e, const YamlMark& mark) {
    return std::unexpected(std::move(place_at_mark(e, text_, mark)));
  }

  ReadError parser_error() {
    std::string msg = parser_.problem ? parser_.problem : "unknown YAML error";
    // libyaml keeps what went wrong and what it was reading at the time in separate fields; the
    // second can be null.
    if (parser_.context) msg = fmt::format("{} {}", msg, parser_.context);
    ReadError e(std::move(msg));
    place_at_mark(e, text_, YamlMark{parser_.problem_mark.line, parser_.problem_mark.column});
    return e;
  }

  std::expected<void, ReadError> count(std::uint64_t n, const YamlMark& mark) {
    // Cannot wrap: the first total above the limit ends parsing, and a single size is at most one
    // above it.
    total_ += n;
    if (total_ > kYamlMaxExpandedNodes) return fail(ReadError(std::string(kYamlRepetitionMessage)), mark);
    return {};
  }

  std::expected<void, ReadError> add_node(const YamlValue& v, std::uint64_t size, const YamlMark& mark,
                                          std::optional<YamlValue>& root) {
    if (auto r = count(size, mark); !r) return r;
    return attach(v, size, root);
  }

  // Hands a finished node to the collection being built, or makes it the root.
  std::expected<void, ReadError> attach(const YamlValue& v, std::uint64_t size, std::optional<YamlValue>& root) {
    if (stack_.empty()) {
      root = v;
      return {};
    }
    Frame& top = stack_.back();
    // Capped just over the limit, so that repeated doubling through nested aliases cannot overflow
    // while still being recognized as too large.
    top.expanded = std::min<std::uint64_t>(top.expanded + size, kYamlMaxExpandedNodes + 1);
    top.node->height = std::max<std::uint32_t>(top.node->height, v.node().height + 1);
    if (top.node->type == YamlNode::Type::Sequence) {
      // A mapping's children arrive as key, value, key, value. The first of each pair is parked in
      // the frame, and the second completes the entry.
      top.node->items.push_back(v);
    } else if (!top.has_key) {
      top.key = v;
      top.has_key = true;
    } else {
      top.node->entries.emplace_back(std::move(top.key), v);
      // The key was moved from, so it is set back to a proper value before the next pair.
      top.key = YamlValue();
      top.has_key = false;
    }
    return {};
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  std::vector<Frame> stack_;
  // Each anchor's value with its expanded size, which an alias needs for the node count.
  std::map<std::string, std::pair<YamlValue, std::uint64_t>> anchors_;
  std::uint64_t total_ = 0;
};

}  // namespace

std::expected<void, ReadError> check_yaml_value(const YamlValue& v, std::string_view text) {
  ValueChecker checker{text, {}};
  return checker.check(v);
}

// Checks only syntax, anchors and the size limits. Forced tags and duplicate keys need a call to
// `check_yaml_value` on the result.
std::expected<YamlValue, ReadError> parse_yaml(std::string_view text) {
  Composer composer(text);
  return composer.run();
}

}  // namespace velk::config
