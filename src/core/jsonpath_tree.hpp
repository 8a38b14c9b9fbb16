// The compiled form of a JSONPath query, shared by the stages that make
// and use it: the parser builds it (jsonpath_parser.cpp), the evaluator walks
// it (jsonpath_evaluator.cpp), and both compile match()/search() patterns
// through the I-Regexp translation (jsonpath_iregexp.cpp). Internal to
// core/jsonpath*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace re2 {
class RE2;
}  // namespace re2

namespace velk::core::jsonpath_detail {

using json = nlohmann::json;
using RE2 = re2::RE2;

// ---------------------------------------------------------------------------
// Compiled form

struct Expr;

struct Selector {
  enum class Kind { Name, Wildcard, Index, Slice, Filter };
  Kind kind = Kind::Name;
  std::string name;
  std::int64_t index = 0;
  std::optional<std::int64_t> start, end;
  std::int64_t step = 1;
  std::shared_ptr<const Expr> filter;
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct Query {
  bool absolute = true;
  std::vector<Segment> segments;
  std::string text;  // only for the top-level query

  // At most one node whatever the document: child segments of one name or
  // index selector each.
  bool singular() const {
    for (const auto& s : segments) {
      if (s.descendant || s.selectors.size() != 1) return false;
      auto k = s.selectors[0].kind;
      if (k != Selector::Kind::Name && k != Selector::Kind::Index) return false;
    }
    return true;
  }
};

enum class Type { Value, Logical, Nodes };
enum class Fn { Length, Count, Match, Search, Value };
enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge };

struct Expr {
  enum class Kind { Literal, Query, Function, Not, And, Or, Compare, Group };
  Kind kind = Kind::Literal;
  std::size_t pos = 0;
  json literal;
  Query query;
  Fn fn = Fn::Length;
  CmpOp op = CmpOp::Eq;
  // Operands of And/Or/Not/Group/Compare, arguments of a function.
  std::vector<std::shared_ptr<const Expr>> args;
  // match()/search() with a literal pattern: compiled once (null when the
  // pattern is not a valid I-Regexp).
  bool pattern_fixed = false;
  std::shared_ptr<const RE2> regex;
};

inline Type result_type(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Literal: return Type::Value;
    case Expr::Kind::Query: return Type::Nodes;
    case Expr::Kind::Function:
      return (e.fn == Fn::Match || e.fn == Fn::Search) ? Type::Logical : Type::Value;
    default: return Type::Logical;
  }
}

inline std::string_view fn_name(Fn f) {
  switch (f) {
    case Fn::Length: return "length";
    case Fn::Count: return "count";
    case Fn::Match: return "match";
    case Fn::Search: return "search";
    case Fn::Value: return "value";
  }
  return "";
}

// An I-Regexp (RFC 9485) compiled to RE2 for match() and search(); null when
// `pattern` is not a valid I-Regexp.
std::shared_ptr<const RE2> compile_iregexp(std::string_view pattern);

}  // namespace velk::core::jsonpath_detail
