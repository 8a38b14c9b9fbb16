/*
 * Runs a compiled query over a JSON document and collects pointers to the selected nodes. select()
 * makes one Evaluator per call, and its query() passes a node list through the segments, the
 * output of one being the input of the next. Filter selectors lead to test() and value(), which
 * call query() again for queries nested in the filter. Argument counts and kinds are read from the
 * expression tree unchecked, so the tree must already be well formed.
 */
#include "core/jsonpath.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <re2/re2.h>

#include "core/jsonpath_tree.hpp"

namespace velk::core {

namespace jsonpath_detail {
namespace {

// ---------------------------------------------------------------------------
// Evaluation

using Nodes = std::vector<const json*>;

// A value in a filter: a node or literal, an owned number, or nothing.
struct Val {
  // Borrowed: it points into the document or at a literal in the query tree, so both must outlive
  // the Val.
  const json* ref = nullptr;
  json own;
  // Needed because own starts as JSON null, which is also a legal value, so its content can't show
  // that it is unset.
  bool has_own = false;

  bool nothing() const { return ref == nullptr && !has_own; }
  const json& get() const { return has_own ? own : *ref; }
  static Val of(const json* p) { return Val{p, json(), false}; }
  static Val number(std::uint64_t n) { return Val{nullptr, json(n), true}; }
};

// Returns -1, 0 or 1, or 2 when a NaN leaves the two unordered; callers test for exactly 0 or -1,
// so 2 is neither equal nor less. Integer pairs are never turned into doubles, which would round
// 9007199254740993 to 9007199254740992.
int compare_numbers(const json& a, const json& b) {
  using VT = json::value_t;
  auto ta = a.type(), tb = b.type();
  if (ta != VT::number_float && tb != VT::number_float) {
    // Both integers, of either signedness.
    if (ta == VT::number_integer && tb == VT::number_integer) {
      auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (ta == VT::number_unsigned && tb == VT::number_unsigned) {
      auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (ta == VT::number_integer) {  // a signed, b unsigned
      auto x = a.get<std::int64_t>();
      // Must come before the cast, which would turn -1 into 18446744073709551615.
      if (x < 0) return -1;
      auto ux = static_cast<std::uint64_t>(x), y = b.get<std::uint64_t>();
      return ux < y ? -1 : ux > y ? 1 : 0;
    }
    auto y = b.get<std::int64_t>();
    if (y < 0) return 1;
    auto x = a.get<std::uint64_t>(), uy = static_cast<std::uint64_t>(y);
    return x < uy ? -1 : x > uy ? 1 : 0;
  }
  double x = a.get<double>(), y = b.get<double>();
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  return 2;  // NaN: unordered
}

// Deep equality, numbers compared by value; iterative for any depth.
bool json_equal(const json& a0, const json& b0) {
  std::vector<std::pair<const json*, const json*>> stack{{&a0, &b0}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    // Numbers go first because their types may differ while their values agree, as with 1 and 1.0;
    // the type check below would reject them.
    if (a->is_number() && b->is_number()) {
      if (compare_numbers(*a, *b) != 0) return false;
      continue;
    }
    if (a->type() != b->type()) return false;
    switch (a->type()) {
      case json::value_t::null: break;
      case json::value_t::boolean:
        if (a->get<bool>() != b->get<bool>()) return false;
        break;
      case json::value_t::string:
        if (a->get_ref<const std::string&>() != b->get_ref<const std::string&>()) return false;
        break;
      case json::value_t::array:
        if (a->size() != b->size()) return false;
        for (std::size_t k = 0; k < a->size(); ++k) stack.emplace_back(&(*a)[k], &(*b)[k]);
        break;
      case json::value_t::object: {
        if (a->size() != b->size()) return false;
        auto ia = a->begin();
        auto ib = b->begin();
        // Equal sizes and sorted keys let both objects be walked in step, so one differing key
        // settles it.
        for (; ia != a->end(); ++ia, ++ib) {
          if (ia.key() != ib.key()) return false;
          stack.emplace_back(&ia.value(), &ib.value());
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Two nothings are equal, so @.a == @.b holds for a child with neither member. Nothing never
// equals a value, not even JSON null.
bool vals_equal(const Val& a, const Val& b) {
  if (a.nothing() || b.nothing()) return a.nothing() && b.nothing();
  return json_equal(a.get(), b.get());
}

// Orders numbers with numbers and strings with strings; other pairs give false both ways round.
// Strings compare by byte, which for UTF-8 is code point order.
bool vals_less(const Val& a, const Val& b) {
  if (a.nothing() || b.nothing()) return false;
  const json& x = a.get();
  const json& y = b.get();
  if (x.is_number() && y.is_number()) return compare_numbers(x, y) == -1;
  if (x.is_string() && y.is_string()) return x.get_ref<const std::string&>() < y.get_ref<const std::string&>();
  return false;
}

// Holds the root for absolute queries and a one-entry regex cache that const methods update
// without a lock, so an instance must stay on one thread.
class Evaluator {
 public:
  explicit Evaluator(const json& root) : root_(root) {}

  // Replaces out rather than adding to it. A relative query starts at current, which inside a
  // filter is the child under test. Repeated nodes are kept: $[0,0] yields the first element
  // twice.
  void query(const Query& q, const json& current, Nodes& out) const {
    Nodes cur{q.absolute ? &root_ : &current};
    Nodes next;
    for (const auto& seg : q.segments) {
      next.clear();
      for (const json* n : cur) segment(seg, *n, next);
      cur.swap(next);
      if (cur.empty()) break;
    }
    out = std::move(cur);
  }

 private:
  void segment(const Segment& seg, const json& node, Nodes& out) const {
    if (!seg.descendant) {
      for (const auto& sel : seg.selectors) selector(sel, node, out);
      return;
    }
    // The node and its descendants, each before its own descendants and
    // children in order: an explicit stack, so any depth is safe.
    std::vector<const json*> stack{&node};
    while (!stack.empty()) {
      const json* n = stack.back();
      stack.pop_back();
      for (const auto& sel : seg.selectors) selector(sel, *n, out);
      if (n->is_array() || n->is_object()) {
        // Pushed last to first so that the first child is popped next: [1,[2],3] is visited as the
        // array, 1, [2], 2, 3.
        for (auto it = n->crbegin(); it != n->crend(); ++it) stack.push_back(&*it);
      }
    }
  }

  void selector(const Selector& sel, const json& node, Nodes& out) const {
    switch (sel.kind) {
      case Selector::Kind::Name:
        if (node.is_object()) {
          auto it = node.find(sel.name);
          if (it != node.end()) out.push_back(&*it);
        }
        return;
      case Selector::Kind::Wildcard:
        if (node.is_array() || node.is_object()) {
          for (const auto& child : node) out.push_back(&child);
        }
        return;
      case Selector::Kind::Index: {
        if (!node.is_array()) return;
        auto len = static_cast<std::int64_t>(node.size());
        // A negative index counts from the end: with 3 elements -1 becomes 2, while -4 becomes -1
        // and selects nothing.
        std::int64_t i = sel.index < 0 ? len + sel.index : sel.index;
        if (i >= 0 && i < len) out.push_back(&node[static_cast<std::size_t>(i)]);
        return;
      }
      case Selector::Kind::Slice:
        slice(sel, node, out);
        return;
      case Selector::Kind::Filter:
        if (node.is_array() || node.is_object()) {
          for (const auto& child : node) {
            if (test(*sel.filter, child)) out.push_back(&child);
          }
        }
        return;
    }
  }

  static void slice(const Selector& sel, const json& node, Nodes& out) {
    if (!node.is_array() || sel.step == 0) return;
    auto len = static_cast<std::int64_t>(node.size());
    auto normalize = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); };
    const std::int64_t step = sel.step;
    // Bounds outside the array are clamped, not refused: five elements with [-2:9] give lower 3
    // and upper 5, so indexes 3 and 4.
    if (step > 0) {
      std::int64_t lower = clamp(normalize(sel.start.value_or(0)), 0, len);
      std::int64_t upper = clamp(normalize(sel.end.value_or(len)), 0, len);
      for (std::int64_t i = lower; i < upper; i += step) out.push_back(&node[static_cast<std::size_t>(i)]);
    } else {
      // Walking down, upper is included and lower is not, so lower may be -1 to let index 0
      // through: five elements with [::-2] give 4, 2, 0.
      std::int64_t upper = clamp(normalize(sel.start.value_or(len - 1)), -1, len - 1);
      // A missing end is -1 as it stands; normalize would make it len - 1 and leave the slice
      // empty.
      std::int64_t lower = sel.end ? clamp(normalize(*sel.end), -1, len - 1) : -1;
      for (std::int64_t i = upper; lower < i; i += step) out.push_back(&node[static_cast<std::size_t>(i)]);
    }
  }

  // Decides a filter expression for the child cur. Recursion here follows the nesting of the
  // expression, not the depth of the document.
  bool test(const Expr& e, const json& cur) const {
    switch (e.kind) {
      case Expr::Kind::Or:
        for (const auto& a : e.args) {
          if (test(*a, cur)) return true;
        }
        return false;
      case Expr::Kind::And:
        for (const auto& a : e.args) {
          if (!test(*a, cur)) return false;
        }
        return true;
      case Expr::Kind::Not:
        return !test(*e.args[0], cur);
      case Expr::Kind::Group:
        return test(*e.args[0], cur);
      case Expr::Kind::Compare: {
        Val a = value(*e.args[0], cur);
        Val b = value(*e.args[1], cur);
        switch (e.op) {
          case CmpOp::Eq: return vals_equal(a, b);
          case CmpOp::Ne: return !vals_equal(a, b);
          case CmpOp::Lt: return vals_less(a, b);
          case CmpOp::Gt: return vals_less(b, a);
          // Also true for equal values that have no order, such as true <= true, and for two
          // nothings.
          case CmpOp::Le: return vals_less(a, b) || vals_equal(a, b);
          case CmpOp::Ge: return vals_less(b, a) || vals_equal(a, b);
        }
        return false;
      }
      case Expr::Kind::Query: {
        Nodes n;
        query(e.query, cur, n);
        // Only existence counts, so a selected node holding null or false still passes.
        return !n.empty();
      }
      case Expr::Kind::Function:
        return regex_test(e, cur);
      case Expr::Kind::Literal:
        return false;
    }
    return false;
  }

  // A query has a value only when it selects exactly one node; none or several give nothing.
  // Logical expressions, match() and search() give nothing too.
  Val value(const Expr& e, const json& cur) const {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return Val::of(&e.literal);
      case Expr::Kind::Query: {
        Nodes n;
        query(e.query, cur, n);
        return n.size() == 1 ? Val::of(n[0]) : Val{};
      }
      case Expr::Kind::Function:
        break;
      default:
        return Val{};
    }
    switch (e.fn) {
      case Fn::Length: {
        Val v = value(*e.args[0], cur);
        if (v.nothing()) return Val{};
        const json& x = v.get();
        if (x.is_string()) {
          std::uint64_t count = 0;
          // Counts code points by skipping UTF-8 continuation bytes: é is C3 A9, and only C3 is
          // counted.
          for (char c : x.get_ref<const std::string&>()) {
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
          }
          return Val::number(count);
        }
        if (x.is_array() || x.is_object()) return Val::number(x.size());
        return Val{};
      }
      case Fn::Count: {
        Nodes n;
        // The argument's kind is not looked at, so it must be a query expression. A node selected
        // twice counts twice.
        query(e.args[0]->query, cur, n);
        return Val::number(n.size());
      }
      case Fn::Value: {
        Nodes n;
        query(e.args[0]->query, cur, n);
        return n.size() == 1 ? Val::of(n[0]) : Val{};
      }
      default:
        return Val{};
    }
  }

  bool regex_test(const Expr& e, const json& cur) const {
    if (e.fn != Fn::Match && e.fn != Fn::Search) return false;
    Val subject = value(*e.args[0], cur);
    if (subject.nothing() || !subject.get().is_string()) return false;
    std::shared_ptr<const RE2> re = e.regex;
    if (!e.pattern_fixed) {
      Val pattern = value(*e.args[1], cur);
      if (pattern.nothing() || !pattern.get().is_string()) return false;
      // Patterns taken from the document are mostly one and the same:
      // the last one compiled is kept for the rest of this evaluation.
      const std::string& text = pattern.get().get_ref<const std::string&>();
      // The flag tells a cached empty pattern from no pattern yet. A failed compile is kept as
      // null, so a bad pattern that repeats is not compiled again.
      if (!has_last_pattern_ || last_pattern_ != text) {
        last_pattern_ = text;
        last_regex_ = compile_iregexp(text);
        has_last_pattern_ = true;
      }
      re = last_regex_;
    }
    if (!re) return false;
    const std::string& text = subject.get().get_ref<const std::string&>();
    // match() must cover the whole string, search() any part of it: pattern b on abc passes only
    // search().
    return e.fn == Fn::Match ? RE2::FullMatch(text, *re) : RE2::PartialMatch(text, *re);
  }

  const json& root_;
  mutable bool has_last_pattern_ = false;
  mutable std::string last_pattern_;
  mutable std::shared_ptr<const RE2> last_regex_;
};


}  // namespace
}  // namespace jsonpath_detail

std::vector<const nlohmann::json*> JsonPath::select(const nlohmann::json& document) const {
  jsonpath_detail::Nodes out;
  jsonpath_detail::Evaluator(document).query(*q_, document, out);
  return out;
}

}  // namespace velk::core
