/*
 * Compiles JSONPath text into a tree and runs it over a parsed JSON document. JsonPath::parse has
 * Parser build a Query whose filters are Expr trees; operand and argument types are checked there,
 * and the evaluator relies on that. JsonPath::select hands the tree to an Evaluator, which carries
 * a list of node pointers from segment to segment and re-enters itself for queries inside filters.
 * The pointers returned lead into the caller's document, so they hold only while it lives
 * unchanged. Patterns for match() and search() go through RegexTranslator before RE2 compiles
 * them.
 */
#include "core/jsonpath.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace velk::core {

using json = nlohmann::json;

namespace jsonpath_detail {

// ---------------------------------------------------------------------------
// Compiled form

struct Expr;

// Which fields count depends on kind: name for Name, index for Index, start, end and step for
// Slice, filter for Filter. The filter is held by pointer because Expr is still incomplete here,
// while Expr itself contains a Query by value.
struct Selector {
  enum class Kind { Name, Wildcard, Index, Slice, Filter };
  Kind kind = Kind::Name;
  std::string name;
  std::int64_t index = 0;
  // An absent bound stays absent, since its default depends on the sign of step and on the array
  // length, which slice() learns at evaluation.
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
    // No segments at all also counts as singular: a bare @ or $ is exactly one node. @.a[0]
    // passes, while @['a','b'], @[0:1] and @..a do not.
    for (const auto& s : segments) {
      if (s.descendant || s.selectors.size() != 1) return false;
      auto k = s.selectors[0].kind;
      if (k != Selector::Kind::Name && k != Selector::Kind::Index) return false;
    }
    return true;
  }
};

// What an expression yields in a filter: a JSON value or nothing, a truth value, or a node list.
// The parser uses it to decide what may be compared, tested or passed as an argument.
enum class Type { Value, Logical, Nodes };
enum class Fn { Length, Count, Match, Search, Value };
enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge };

// One node of a filter tree; kind decides which of the other fields hold anything. Operands are
// shared as const, so evaluation reads the tree and does not change it.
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
  // Null together with pattern_fixed makes the test false for every subject. With pattern_fixed
  // unset, the pattern is worked out during evaluation instead.
  std::shared_ptr<const RE2> regex;
};

// A query counts as Nodes even where it serves as a value or a test; check_logical(),
// check_comparable() and check_argument() decide whether that use is allowed.
Type result_type(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Literal: return Type::Value;
    case Expr::Kind::Query: return Type::Nodes;
    case Expr::Kind::Function:
      return (e.fn == Fn::Match || e.fn == Fn::Search) ? Type::Logical : Type::Value;
    default: return Type::Logical;
  }
}

std::string_view fn_name(Fn f) {
  switch (f) {
    case Fn::Length: return "length";
    case Fn::Count: return "count";
    case Fn::Match: return "match";
    case Fn::Search: return "search";
    case Fn::Value: return "value";
  }
  return "";
}

// ---------------------------------------------------------------------------
// I-Regexp (RFC 9485) translated into RE2 syntax. `.` matches any character
// but CR and LF; `^` and `$` outside classes are anchors, as common
// implementations read them.

class RegexTranslator {
 public:
  explicit RegexTranslator(std::string_view s) : s_(s) {}

  // A recursive descent over s_ that appends to out_ as it reads, so out_ means something only
  // when the whole pattern was accepted. A stray ')' stops alternatives() early, and comparing i_
  // with the size then refuses it. The UTF-8 check comes first because take_code_point() reads
  // continuation bytes without a bounds check. out_ is moved away, so one translator serves one
  // pattern.
  std::optional<std::string> run() {
    if (!is_valid_utf8(s_)) return std::nullopt;
    if (!alternatives() || i_ != s_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  // Bounds the recursion through alternatives(). The pattern as a whole takes the first level,
  // which leaves 63 for nested parentheses.
  static constexpr int kMaxDepth = 64;

  bool at_end() const { return i_ >= s_.size(); }
  // Must not be called at the end of the pattern; callers ask at_end() first.
  char peek() const { return s_[i_]; }

  // Joins the payload bits of the lead byte with six bits from each following byte. For C3 A9: C3
  // & 1F is 3, and (3 << 6) | 29 is E9, all in hexadecimal.
  char32_t take_code_point() {
    auto c = static_cast<unsigned char>(s_[i_]);
    std::size_t n = utf8_char_len(c);
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s_[i_ + k]) & 0x3F);
    i_ += n;
    return cp;
  }

  // Only ASCII letters and digits go out as they are. The rest becomes \x{...}, so a literal
  // character cannot act as RE2 syntax inside or outside a class; a plus sign comes out as \x{2b}.
  void emit_char(char32_t cp) {
    if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
      out_ += static_cast<char>(cp);
    } else {
      out_ += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }

  bool alternatives() {
    // depth_ is not restored on the failing returns: a false result ends the whole translation, so
    // the count is not needed again.
    if (++depth_ > kMaxDepth) return false;
    if (!branch()) return false;
    while (!at_end() && peek() == '|') {
      ++i_;
      out_ += '|';
      if (!branch()) return false;
    }
    --depth_;
    return true;
  }

  bool branch() {
    // An empty branch is accepted, so "a|" and "()" translate. The loop leaves '|' and ')' for the
    // caller to consume.
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (!piece()) return false;
    }
    return true;
  }

  bool piece() {
    bool quantifiable = true;
    if (!atom(quantifiable)) return false;
    if (at_end()) return true;
    char c = peek();
    // One quantifier at most is read per piece. In "a*?" the '?' begins the next piece and atom()
    // refuses it, so RE2's non-greedy forms cannot be reached.
    if (c == '*' || c == '+' || c == '?') {
      if (!quantifiable) return false;
      out_ += c;
      ++i_;
      return true;
    }
    if (c == '{') {
      if (!quantifiable) return false;
      ++i_;
      auto lo = digits();
      if (!lo) return false;
      // hi starts equal to lo, so {3} is written as {3,3}; {3,} sets open and stays {3,}; {5,3} is
      // refused. A count above RE2's own repeat limit passes here and makes compile_iregexp()
      // return null.
      std::optional<std::uint64_t> hi = lo;
      bool open = false;
      if (!at_end() && peek() == ',') {
        ++i_;
        if (!at_end() && peek() == '}') {
          open = true;
        } else {
          hi = digits();
          if (!hi || *hi < *lo) return false;
        }
      }
      if (at_end() || peek() != '}') return false;
      ++i_;
      out_ += open ? fmt::format("{{{},}}", *lo) : fmt::format("{{{},{}}}", *lo, *hi);
      return true;
    }
    return true;
  }

  // Gives nothing for an empty run or for more than nine digits, so v stays below 10^9 and cannot
  // overflow.
  std::optional<std::uint64_t> digits() {
    std::size_t b = i_;
    std::uint64_t v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (i_ - b >= 9) return std::nullopt;  // far past any usable repeat count
      v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
      ++i_;
    }
    if (i_ == b) return std::nullopt;
    return v;
  }

  bool atom(bool& quantifiable) {
    char c = peek();
    switch (c) {
      case '(': {
        ++i_;
        // Written as a non-capturing group that keeps the binding of the source: (a|b)+ becomes
        // (?:a|b)+.
        out_ += "(?:";
        if (!alternatives()) return false;
        if (at_end() || peek() != ')') return false;
        ++i_;
        out_ += ')';
        return true;
      }
      case '.':
        ++i_;
        out_ += "[^\\n\\r]";
        return true;
      case '[':
        return char_class();
      case '\\': {
        ++i_;
        if (at_end()) return false;
        char e = peek();
        // Categories are tried first because single_escape() refuses p and P. It refuses letters
        // such as d and w too, so RE2's shorthand classes are not available to a pattern.
        if (e == 'p' || e == 'P') return category(false);
        auto cp = single_escape();
        if (!cp) return false;
        emit_char(*cp);
        return true;
      }
      case '^':
      case '$':
        ++i_;
        out_ += c;
        // Tells piece() to refuse a quantifier straight after an anchor, as in "^*".
        quantifiable = false;
        return true;
      // None of these can begin an atom, so a leading '*' or a '}' without its '{' makes the
      // pattern invalid; to stand for themselves they must be escaped.
      case '*': case '+': case '?': case '{': case '}': case ']': case ')': case '|':
        return false;
      default:
        emit_char(take_code_point());
        return true;
    }
  }

  // After the backslash: one of the single-character escapes.
  std::optional<char32_t> single_escape() {
    // i_ moves only when the escape is accepted.
    char e = peek();
    switch (e) {
      case 'n': ++i_; return U'\n';
      case 'r': ++i_; return U'\r';
      case 't': ++i_; return U'\t';
      case '(': case ')': case '*': case '+': case '-': case '.': case '?':
      case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
        ++i_;
        return static_cast<char32_t>(e);
      default:
        return std::nullopt;
    }
  }

  // At `p` or `P` after a backslash: a Unicode general category.
  bool category(bool in_class) {
    bool negated = peek() == 'P';
    ++i_;
    if (at_end() || peek() != '{') return false;
    ++i_;
    std::size_t b = i_;
    while (!at_end() && peek() != '}') ++i_;
    if (at_end()) return false;
    std::string_view name = s_.substr(b, i_ - b);
    ++i_;
    static constexpr std::string_view kNames[] = {
        "L", "Ll", "Lm", "Lo", "Lt", "Lu", "M", "Mc", "Me", "Mn", "N", "Nd", "Nl", "No",
        "P", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "Z", "Zl", "Zp", "Zs",
        "S", "Sc", "Sk", "Sm", "So", "C", "Cc", "Cf", "Co"};
    if (name == "Cn") {
      // Unassigned code points: everything outside the assigned categories.
      static constexpr std::string_view kAssigned =
          "\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}\\p{Z}\\p{Cc}\\p{Cf}\\p{Co}\\p{Cs}";
      // Inside a class, categories can only be added to the set. [\P{Cn}] can therefore become the
      // union of the assigned ones, but [\p{Cn}] would need their complement and is refused.
      // Outside a class the brackets are supplied here, with '^' for the plain form.
      if (in_class) {
        if (!negated) return false;  // no class subtraction in RE2
        out_ += kAssigned;
        return true;
      }
      out_ += negated ? "[" : "[^";
      out_ += kAssigned;
      out_ += ']';
      return true;
    }
    // Only the listed names go on to RE2, so script names such as Greek, which RE2 would
    // understand, are refused.
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return false;
    out_ += negated ? "\\P{" : "\\p{";
    out_ += name;
    out_ += '}';
    return true;
  }

  // One class character: a literal or a single-character escape.
  std::optional<char32_t> class_char() {
    if (at_end()) return std::nullopt;
    char c = peek();
    if (c == '\\') {
      ++i_;
      if (at_end()) return std::nullopt;
      return single_escape();
    }
    // A bare '-' is not accepted as a class member or as the upper end of a range; char_class()
    // deals with the places where it may stand.
    if (c == '[' || c == ']' || c == '-') return std::nullopt;
    return take_code_point();
  }

  bool char_class() {
    ++i_;  // '['
    out_ += '[';
    if (!at_end() && peek() == '^') {
      ++i_;
      out_ += '^';
    }
    // Still true after a leading '^', so [^-a] takes its '-' as a literal and [^] is refused as
    // empty.
    bool first = true;
    for (;;) {
      if (at_end()) return false;
      char c = peek();
      if (c == ']') {
        if (first) return false;
        ++i_;
        break;
      }
      if (c == '-') {
        // An unescaped literal '-' may only open or close the class: [-a] and [a-] pass, while in
        // [a-c-e] the second '-' is refused.
        bool last = i_ + 1 < s_.size() && s_[i_ + 1] == ']';
        if (!first && !last) return false;
        ++i_;
        out_ += "\\-";
        first = false;
        continue;
      }
      if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'p' || s_[i_ + 1] == 'P')) {
        ++i_;
        if (!category(true)) return false;
        first = false;
        continue;
      }
      auto lo = class_char();
      if (!lo) return false;
      emit_char(*lo);
      // With ']' next, the '-' is a closing literal and is left for the next turn of the loop.
      // Otherwise a range follows; [z-a] is refused, and so is a category as the upper end,
      // because class_char() does not take one.
      if (!at_end() && peek() == '-' && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
        ++i_;
        auto hi = class_char();
        if (!hi || *hi < *lo) return false;
        out_ += '-';
        emit_char(*hi);
      }
      first = false;
    }
    out_ += ']';
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string out_;
};

// Returns null both when the translator refuses the pattern and when RE2 cannot compile it, for
// instance because it is too large. regex_test() treats null as a pattern that matches nothing.
std::shared_ptr<const RE2> compile_iregexp(std::string_view pattern) {
  auto translated = RegexTranslator(pattern).run();
  if (!translated) return nullptr;
  RE2::Options opts;
  opts.set_log_errors(false);
  // The evaluator asks only whether there is a match, so no group has to record its submatch.
  opts.set_never_capture(true);
  auto re = std::make_shared<RE2>(*translated, opts);
  if (!re->ok()) return nullptr;
  return re;
}

// ---------------------------------------------------------------------------
// Parser. Failures are thrown inside this file only and turned into a
// JsonPathError by JsonPath::parse.

struct ParseFail {
  std::string reason;
  // Counted in bytes; JsonPath::parse converts it to a character position.
  std::size_t offset;
};

constexpr std::int64_t kMaxExactInt = (std::int64_t{1} << 53) - 1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up belong to non-ASCII characters. parse_root() has already checked the UTF-8,
// so parse_shorthand() can take them one at a time and still end on a character boundary.
bool is_name_first(char c) { return is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

// Recursive descent with i_ as the single cursor. parse_segments(), parse_logical() and
// parse_basic() put i_ back before any blanks they skipped when nothing of theirs follows, so the
// caller decides what those blanks mean. A failure is thrown and abandons the parse, so no state
// has to be undone.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Query parse_root() {
    if (!is_valid_utf8(s_)) fail("the query is not valid UTF-8", 0);
    if (at_end()) fail("empty query; a query starts with '$'");
    if (peek() != '$') fail("a query must start with '$'");
    ++i_;
    Query q;
    q.absolute = true;
    parse_segments(q);
    if (!at_end()) {
      // Blanks that end the query are an error of their own, reported where they begin. If
      // something else follows them, the error points at that character instead.
      std::size_t blank = i_;
      skip_blank();
      if (at_end()) fail("white space after the end of the query", blank);
      fail(fmt::format("unexpected '{}'", current_char()));
    }
    return q;
  }

 private:
  [[noreturn]] void fail(std::string reason) const { throw ParseFail{std::move(reason), i_}; }
  [[noreturn]] void fail(std::string reason, std::size_t at) const { throw ParseFail{std::move(reason), at}; }

  bool at_end() const { return i_ >= s_.size(); }
  // The '\0' at the end lets a comparison with a fixed character fail without a bounds check. A
  // NUL byte in the query looks the same, so code that must tell the two apart asks at_end() as
  // well.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  char peek_at(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void skip_blank() {
    while (!at_end() && is_blank(s_[i_])) ++i_;
  }
  std::string current_char() const {
    if (at_end()) return "end of query";
    std::size_t n = std::min(utf8_char_len(static_cast<unsigned char>(s_[i_])), s_.size() - i_);
    std::string_view ch = s_.substr(i_, n);
    if (ch == "\n") return "\\n";
    if (ch == "\r") return "\\r";
    if (ch == "\t") return "\\t";
    return std::string(ch);
  }
  [[noreturn]] void unexpected(std::string_view wanted) const {
    if (at_end()) fail(fmt::format("unexpected end of query, expected {}", wanted));
    fail(fmt::format("unexpected '{}', expected {}", current_char(), wanted));
  }
  void expect(char c, std::string_view wanted) {
    if (peek() != c || at_end()) unexpected(wanted);
    ++i_;
  }

  // Counts one level for each filter, '!', parenthesis and function call, and gives it back when
  // the scope ends. This bounds the parser's recursion and also the evaluator's, which follows the
  // same tree. If the constructor throws, the destructor does not run, but the parse is over by
  // then.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.depth_ > kJsonPathMaxNesting) {
        p.fail(fmt::format("the query nests deeper than {} levels", kJsonPathMaxNesting));
      }
    }
    ~Nest() { --p.depth_; }
  };

  // segments = *(S segment)
  void parse_segments(Query& q) {
    for (;;) {
      // Blanks may stand before a segment but are given back when none follows. In "@.a == 1" the
      // cursor returns to just after "a", and parse_root() can report trailing blanks at their
      // start.
      std::size_t save = i_;
      skip_blank();
      if (peek() == '[' && !at_end()) {
        Segment seg;
        parse_bracketed(seg);
        q.segments.push_back(std::move(seg));
      } else if (peek() == '.' && !at_end()) {
        // No blanks are skipped after the dot, so "$ .a" is accepted and "$. a" is not.
        ++i_;
        Segment seg;
        if (peek() == '.') {
          ++i_;
          seg.descendant = true;
          if (peek() == '[') {
            parse_bracketed(seg);
          } else if (peek() == '*') {
            ++i_;
            seg.selectors.push_back(Selector{.kind = Selector::Kind::Wildcard});
          } else if (!at_end() && is_name_first(peek())) {
            seg.selectors.push_back(Selector{.kind = Selector::Kind::Name, .name = parse_shorthand()});
          } else {
            unexpected("'[', '*' or a member name after '..'");
          }
        } else if (peek() == '*') {
          ++i_;
          seg.selectors.push_back(Selector{.kind = Selector::Kind::Wildcard});
        } else if (!at_end() && is_name_first(peek())) {
          seg.selectors.push_back(Selector{.kind = Selector::Kind::Name, .name = parse_shorthand()});
        } else {
          unexpected("'*' or a member name after '.'");
        }
        q.segments.push_back(std::move(seg));
      } else {
        i_ = save;
        return;
      }
    }
  }

  // The caller has checked the first character, so digits are admitted only after it: $.a1 gives
  // one name, while $.1a is an error.
  std::string parse_shorthand() {
    std::size_t b = i_;
    while (!at_end() && (is_name_first(peek()) || is_digit(peek()))) ++i_;
    return std::string(s_.substr(b, i_ - b));
  }

  // "[" S selector *(S "," S selector) S "]"
  void parse_bracketed(Segment& seg) {
    ++i_;  // '['
    for (;;) {
      skip_blank();
      // A selector is required after '[' and after each comma, so [] and [1,] both fail in
      // parse_selector().
      seg.selectors.push_back(parse_selector());
      skip_blank();
      if (peek() == ',' && !at_end()) {
        ++i_;
        continue;
      }
      if (peek() == ']' && !at_end()) {
        ++i_;
        return;
      }
      unexpected("',' or ']'");
    }
  }

  Selector parse_selector() {
    char c = peek();
    if (at_end()) unexpected("a selector");
    if (c == '\'' || c == '"') return Selector{.kind = Selector::Kind::Name, .name = parse_string()};
    if (c == '*') {
      ++i_;
      return Selector{.kind = Selector::Kind::Wildcard};
    }
    if (c == '?') {
      Nest nest(*this);
      ++i_;
      skip_blank();
      std::size_t at = i_;
      auto e = parse_or();
      // Refuses filters that yield a value rather than a truth, such as [?1] or [?length(@.a)].
      check_logical(*e, at);
      Selector sel{.kind = Selector::Kind::Filter};
      sel.filter = std::move(e);
      return sel;
    }
    if (c == '-' || is_digit(c) || c == ':') {
      std::optional<std::int64_t> start;
      if (c != ':') start = parse_int();
      std::size_t after = i_;
      skip_blank();
      // A number alone is an index; a ':' after it, with blanks allowed between, makes it a slice.
      // start is empty only when the text begins with ':', and this test then fails, so *start is
      // read only when set.
      if (peek() != ':' || at_end()) {
        i_ = after;
        return Selector{.kind = Selector::Kind::Index, .index = *start};
      }
      ++i_;
      Selector sel{.kind = Selector::Kind::Slice};
      sel.start = start;
      skip_blank();
      if (peek() == '-' || is_digit(peek())) {
        sel.end = parse_int();
        skip_blank();
      }
      if (peek() == ':' && !at_end()) {
        ++i_;
        skip_blank();
        // With no number after the second ':' the step stays 1. [::0] is accepted, and slice()
        // selects nothing for it.
        if (peek() == '-' || is_digit(peek())) sel.step = parse_int();
      }
      return sel;
    }
    unexpected("a selector");
  }

  // int = "0" / ["-"] DIGIT1 *DIGIT, within ±(2^53 - 1)
  std::int64_t parse_int() {
    std::size_t b = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    if (!is_digit(peek())) unexpected("a digit");
    if (peek() == '0') {
      if (negative) fail("negative zero is not an index", b);
      ++i_;
      if (is_digit(peek())) fail("integers cannot have leading zeros", b);
      return 0;
    }
    std::int64_t v = 0;
    while (is_digit(peek())) {
      // Tested before each multiplication, so v is at most 2^53 - 1 at that point and v * 10 + 9
      // fits in 64 bits. The test after the loop covers the last digit.
      if (v > kMaxExactInt) fail("integer out of range", b);
      v = v * 10 + (peek() - '0');
      ++i_;
    }
    if (v > kMaxExactInt) fail("integer out of range", b);
    return negative ? -v : v;
  }

  // A string literal in single or double quotes.
  std::string parse_string() {
    char quote = peek();
    std::size_t b = i_;
    ++i_;
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string literal", b);
      char c = s_[i_];
      if (c == quote) {
        ++i_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control characters must be escaped in string literals");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      // Marks the backslash, so an error in the escape is reported at its start even when more has
      // been read.
      std::size_t esc = i_;
      ++i_;
      if (at_end()) fail("unterminated string literal", b);
      char e = s_[i_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'u': {
          char32_t cp = parse_hex4(esc);
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate in \\u escape", esc);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\' || peek_at(1) != 'u') fail("high surrogate not followed by a low surrogate", esc);
            i_ += 2;
            char32_t lo = parse_hex4(esc);
            if (lo < 0xDC00 || lo > 0xDFFF) fail("high surrogate not followed by a low surrogate", esc);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Only the quote that delimits the string may be escaped: \' is valid between single
          // quotes and an error between double quotes.
          if (e == quote) {
            out += e;
            break;
          }
          fail("invalid escape in string literal", esc);
      }
    }
  }

  char32_t parse_hex4(std::size_t esc) {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = peek();
      const int d = hex_digit_value(c);
      if (d < 0) fail("\\u must be followed by four hexadecimal digits", esc);
      v = (v << 4) | static_cast<char32_t>(d);
      ++i_;
    }
    return v;
  }

  // ---- filter expressions ----

  using ExprPtr = std::shared_ptr<Expr>;

  ExprPtr make(Expr::Kind k, std::size_t pos) {
    auto e = std::make_shared<Expr>();
    e->kind = k;
    e->pos = pos;
    return e;
  }

  // A filter expression or a logical operand: a query (existence), a
  // function of logical type, or a logical combination.
  void check_logical(const Expr& e, std::size_t at) const {
    switch (e.kind) {
      case Expr::Kind::Literal:
        fail("a literal must be compared", at);
      case Expr::Kind::Function:
        if (result_type(e) == Type::Value) {
          fail(fmt::format("the result of {}() must be compared", fn_name(e.fn)), at);
        }
        return;
      default:
        return;
    }
  }

  void check_comparable(const Expr& e, std::size_t at) const {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return;
      case Expr::Kind::Query:
        if (!e.query.singular()) fail("a query in a comparison must select at most one node", at);
        return;
      case Expr::Kind::Function:
        if (result_type(e) != Type::Value) {
          fail(fmt::format("the result of {}() cannot be compared", fn_name(e.fn)), at);
        }
        return;
      default:
        fail("a logical expression cannot be compared", at);
    }
  }

  // Operands of || are read by parse_and(), which makes && bind tighter: a || b && c becomes Or[a,
  // And[b, c]]. Chains stay flat, so a || b || c is one node with three operands.
  ExprPtr parse_or() { return parse_logical('|', Expr::Kind::Or, &Parser::parse_and); }
  ExprPtr parse_and() { return parse_logical('&', Expr::Kind::And, &Parser::parse_basic); }

  // operand (op op operand)*: "||" over "&&" operands, "&&" over basic ones.
  // A single operand stands for itself; with an operator, every operand must
  // be a logical expression.
  ExprPtr parse_logical(char op, Expr::Kind kind, ExprPtr (Parser::*operand)()) {
    std::size_t at = i_;
    auto first = (this->*operand)();
    std::size_t save = i_;
    skip_blank();
    // A lone operand goes back unchecked because it may be a function argument, where a literal is
    // allowed; each caller applies its own rule.
    if (!(peek() == op && peek_at(1) == op)) {
      i_ = save;
      return first;
    }
    check_logical(*first, at);
    auto e = make(kind, at);
    e->args.push_back(std::move(first));
    while (peek() == op && peek_at(1) == op) {
      i_ += 2;
      skip_blank();
      std::size_t pos = i_;
      auto next = (this->*operand)();
      check_logical(*next, pos);
      e->args.push_back(std::move(next));
      save = i_;
      skip_blank();
    }
    // save stands just after the last operand, so the blanks before whatever comes next are given
    // back.
    i_ = save;
    return e;
  }

  ExprPtr parse_basic() {
    std::size_t at = i_;
    // '!' takes one group, query or call. In !@.a == 1 the '==' is left unread, and
    // parse_bracketed() reports it where it expects ',' or ']'.
    if (peek() == '!' && peek_at(1) != '=') {
      Nest nest(*this);
      ++i_;
      skip_blank();
      std::size_t pos = i_;
      auto operand = peek() == '(' ? parse_group() : parse_primary();
      check_logical(*operand, pos);
      auto e = make(Expr::Kind::Not, at);
      e->args.push_back(std::move(operand));
      return e;
    }
    // A group is returned without looking for an operator, so (@.a) == 1 is an error.
    if (peek() == '(') return parse_group();
    auto lhs = parse_primary();
    std::size_t save = i_;
    skip_blank();
    std::optional<CmpOp> op;
    char c = peek(), d = peek_at(1);
    // Two-character operators come before their one-character prefixes; otherwise "<=" would be
    // read as '<' with a stray '=' after it.
    if (c == '=' && d == '=') op = CmpOp::Eq, i_ += 2;
    else if (c == '!' && d == '=') op = CmpOp::Ne, i_ += 2;
    else if (c == '<' && d == '=') op = CmpOp::Le, i_ += 2;
    else if (c == '>' && d == '=') op = CmpOp::Ge, i_ += 2;
    else if (c == '<') op = CmpOp::Lt, i_ += 1;
    else if (c == '>') op = CmpOp::Gt, i_ += 1;
    if (!op) {
      i_ = save;
      return lhs;
    }
    check_comparable(*lhs, at);
    skip_blank();
    std::size_t rhs_at = i_;
    // The right side is a single primary, so comparisons do not chain: in 1 < @.a < 5 the second
    // '<' is left over and refused.
    auto rhs = parse_primary();
    check_comparable(*rhs, rhs_at);
    auto e = make(Expr::Kind::Compare, at);
    e->op = *op;
    e->args.push_back(std::move(lhs));
    e->args.push_back(std::move(rhs));
    return e;
  }

  ExprPtr parse_group() {
    Nest nest(*this);
    std::size_t at = i_;
    ++i_;  // '('
    skip_blank();
    std::size_t pos = i_;
    auto inner = parse_or();
    check_logical(*inner, pos);
    skip_blank();
    expect(')', "')'");
    auto e = make(Expr::Kind::Group, at);
    e->args.push_back(std::move(inner));
    return e;
  }

  // A literal, a query or a function call.
  ExprPtr parse_primary() {
    std::size_t at = i_;
    char c = peek();
    if (at_end()) unexpected("an expression");
    if (c == '@' || c == '$') {
      ++i_;
      auto e = make(Expr::Kind::Query, at);
      e->query.absolute = c == '$';
      // With no segment after it, the query selects the current node for @ or the root for $.
      parse_segments(e->query);
      return e;
    }
    if (c == '\'' || c == '"') {
      auto e = make(Expr::Kind::Literal, at);
      e->literal = parse_string();
      return e;
    }
    if (c == '-' || is_digit(c)) {
      auto e = make(Expr::Kind::Literal, at);
      e->literal = parse_number();
      return e;
    }
    if (c >= 'a' && c <= 'z') {
      std::size_t b = i_;
      while (!at_end() && ((peek() >= 'a' && peek() <= 'z') || is_digit(peek()) || peek() == '_')) ++i_;
      std::string_view name = s_.substr(b, i_ - b);
      // The '(' must touch the name. In "length (@.a)" the word is taken for a literal and
      // reported as an unknown name.
      if (peek() == '(') return parse_function(name, at);
      auto e = make(Expr::Kind::Literal, at);
      if (name == "true") e->literal = true;
      else if (name == "false") e->literal = false;
      else if (name == "null") e->literal = nullptr;
      else fail(fmt::format("unknown name '{}'", name), b);
      return e;
    }
    unexpected("an expression");
  }

  // number = (int / "-0") [ frac ] [ exp ]
  json parse_number() {
    std::size_t b = i_;
    if (peek() == '-') ++i_;
    if (!is_digit(peek())) unexpected("a digit");
    if (peek() == '0') {
      ++i_;
      if (is_digit(peek())) fail("numbers cannot have leading zeros", b);
    } else {
      while (is_digit(peek())) ++i_;
    }
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++i_;
      if (!is_digit(peek())) unexpected("a digit after '.'");
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!is_digit(peek())) unexpected("a digit in the exponent");
      while (is_digit(peek())) ++i_;
    }
    std::string_view text = s_.substr(b, i_ - b);
    // Without a minus sign the text is read as unsigned, with one as signed, so the literal keeps
    // its exact value over both 64-bit ranges. An integer beyond them, such as
    // 18446744073709551616, falls through to the double conversion.
    if (integral) {
      if (text[0] == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
      }
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Past the double range: the nearest finite magnitude keeps the order.
      auto e = text.find_first_of("eE");
      bool tiny = e != std::string_view::npos && text[e + 1] == '-';
      bool neg = text[0] == '-';
      if (tiny) d = neg ? -0.0 : 0.0;
      else d = neg ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    }
    return d;
  }

  ExprPtr parse_function(std::string_view name, std::size_t at) {
    Nest nest(*this);
    Fn fn;
    std::vector<Type> params;
    if (name == "length") fn = Fn::Length, params = {Type::Value};
    else if (name == "count") fn = Fn::Count, params = {Type::Nodes};
    else if (name == "match") fn = Fn::Match, params = {Type::Value, Type::Value};
    else if (name == "search") fn = Fn::Search, params = {Type::Value, Type::Value};
    else if (name == "value") fn = Fn::Value, params = {Type::Nodes};
    else fail(fmt::format("unknown function '{}'", name), at);
    ++i_;  // '('
    auto e = make(Expr::Kind::Function, at);
    e->fn = fn;
    skip_blank();
    std::vector<std::size_t> arg_at;
    // An empty list is let through, so length() fails in the count check below, whose message
    // gives the number of arguments wanted.
    if (peek() != ')') {
      for (;;) {
        arg_at.push_back(i_);
        e->args.push_back(parse_or());
        skip_blank();
        if (peek() == ',' && !at_end()) {
          ++i_;
          skip_blank();
          continue;
        }
        break;
      }
    }
    expect(')', "',' or ')'");
    // Must come before the loop below, which indexes args and arg_at by the positions in params.
    if (e->args.size() != params.size()) {
      fail(fmt::format("{}() takes {} argument{}, not {}", name, params.size(), params.size() == 1 ? "" : "s",
                       e->args.size()),
           at);
    }
    for (std::size_t k = 0; k < params.size(); ++k) check_argument(name, *e->args[k], params[k], arg_at[k]);
    // Compiling here means a fixed pattern is not compiled again for each node tested. A literal
    // that is not a string leaves regex null, which makes the test false rather than the query
    // invalid.
    if ((fn == Fn::Match || fn == Fn::Search) && e->args[1]->kind == Expr::Kind::Literal) {
      e->pattern_fixed = true;
      if (e->args[1]->literal.is_string()) e->regex = compile_iregexp(e->args[1]->literal.get_ref<const std::string&>());
    }
    return e;
  }

  void check_argument(std::string_view name, const Expr& arg, Type param, std::size_t at) const {
    if (param == Type::Value) {
      switch (arg.kind) {
        case Expr::Kind::Literal:
          return;
        // A singular query can stand for a value: that of its one node, or nothing when the node
        // is missing.
        case Expr::Kind::Query:
          if (!arg.query.singular()) {
            fail(fmt::format("the argument of {}() must be a query that selects at most one node", name), at);
          }
          return;
        case Expr::Kind::Function:
          if (result_type(arg) == Type::Value) return;
          break;
        default:
          break;
      }
      fail(fmt::format("the argument of {}() must be a value", name), at);
    }
    // Nodes parameter: a query only.
    if (arg.kind != Expr::Kind::Query) fail(fmt::format("the argument of {}() must be a query", name), at);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

// ---------------------------------------------------------------------------
// Evaluation

using Nodes = std::vector<const json*>;

// A value in a filter: a node or literal, an owned number, or nothing.
struct Val {
  // Points into the document or at a literal in the compiled query, neither of which a Val owns;
  // only computed numbers live in own. Nothing is distinct from JSON null, which has a node behind
  // it.
  const json* ref = nullptr;
  json own;
  bool has_own = false;

  bool nothing() const { return ref == nullptr && !has_own; }
  // Must not be called on nothing, since ref is null then. For a computed number the reference
  // leads into this Val, which has to outlive it.
  const json& get() const { return has_own ? own : *ref; }
  static Val of(const json* p) { return Val{p, json(), false}; }
  static Val number(std::uint64_t n) { return Val{nullptr, json(n), true}; }
};

// Returns -1, 0 or 1, or 2 when the two have no order. Two integers are compared as integers, so
// 9007199254740993 and 9007199254740992 stay distinct; if either side is a float, both are read as
// double.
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
      // Settled before the cast, which would turn -1 into 18446744073709551615 and reverse the
      // result.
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
    // The pair is copied, not referenced, because pop_back() destroys the element.
    auto [a, b] = stack.back();
    stack.pop_back();
    // Comes before the type test, because 1 and 1.0 are stored under different types and still
    // have to be equal.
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
        // The members are walked in step. nlohmann::json keeps object keys sorted, so
        // {"a":1,"b":2} and {"b":2,"a":1} line up and compare equal.
        auto ia = a->begin();
        auto ib = b->begin();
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

bool vals_equal(const Val& a, const Val& b) {
  // Two missing values are equal, so @.x == @.y holds when neither member exists. A missing value
  // differs from every present one, null included.
  if (a.nothing() || b.nothing()) return a.nothing() && b.nothing();
  return json_equal(a.get(), b.get());
}

bool vals_less(const Val& a, const Val& b) {
  if (a.nothing() || b.nothing()) return false;
  const json& x = a.get();
  const json& y = b.get();
  if (x.is_number() && y.is_number()) return compare_numbers(x, y) == -1;
  // std::string compares bytes as unsigned, which for UTF-8 gives code point order. Values of
  // different kinds have no order: 1 < 'a' and 'a' < 1 are both false.
  if (x.is_string() && y.is_string()) return x.get_ref<const std::string&>() < y.get_ref<const std::string&>();
  return false;
}

class Evaluator {
 public:
  explicit Evaluator(const json& root) : root_(root) {}

  // Each segment turns the current node list into the next one. Order and repeats are kept, so
  // $['a','a'] lists the same node twice. out is replaced, not appended to. A query starting with
  // $ begins at the root even inside a filter; one starting with @ begins at current.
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
        // Children are pushed last to first, so the first is popped first. For $..[0] on [[1],2],
        // the root gives [1], then [1] gives 1, and the numbers give nothing.
        for (auto it = n->crbegin(); it != n->crend(); ++it) stack.push_back(&*it);
      }
    }
  }

  void selector(const Selector& sel, const json& node, Nodes& out) const {
    switch (sel.kind) {
      case Selector::Kind::Name:
        // A selector that does not fit the type of the node selects nothing and raises no error;
        // the other kinds follow the same rule.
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
        // With three elements, -1 becomes 2 and is selected, while -4 becomes -1 and fails the
        // range test. parse_int() limits the index, so the sum cannot overflow.
        std::int64_t i = sel.index < 0 ? len + sel.index : sel.index;
        if (i >= 0 && i < len) out.push_back(&node[static_cast<std::size_t>(i)]);
        return;
      }
      case Selector::Kind::Slice:
        slice(sel, node, out);
        return;
      case Selector::Kind::Filter:
        if (node.is_array() || node.is_object()) {
          // The filter is applied to the children and not to the node itself, so @ stands for each
          // element or member value in turn.
          for (const auto& child : node) {
            if (test(*sel.filter, child)) out.push_back(&child);
          }
        }
        return;
    }
  }

  static void slice(const Selector& sel, const json& node, Nodes& out) {
    // A step of 0 has to be stopped here, since the loops below would not advance.
    if (!node.is_array() || sel.step == 0) return;
    auto len = static_cast<std::int64_t>(node.size());
    auto normalize = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); };
    const std::int64_t step = sel.step;
    if (step > 0) {
      // Clamping to 0..len cuts off a slice that reaches past either end. With five elements,
      // [1::2] has bounds 1 and 5 and takes elements 1 and 3.
      std::int64_t lower = clamp(normalize(sel.start.value_or(0)), 0, len);
      std::int64_t upper = clamp(normalize(sel.end.value_or(len)), 0, len);
      for (std::int64_t i = lower; i < upper; i += step) out.push_back(&node[static_cast<std::size_t>(i)]);
    } else {
      std::int64_t upper = clamp(normalize(sel.start.value_or(len - 1)), -1, len - 1);
      // Going down, lower is exclusive and -1 means the place before the first element. An absent
      // end is set to -1 directly, because normalize(-1) would give len - 1 and leave nothing to
      // select. With three elements, [::-1] takes 2, 1 and 0.
      std::int64_t lower = sel.end ? clamp(normalize(*sel.end), -1, len - 1) : -1;
      for (std::int64_t i = upper; lower < i; i += step) out.push_back(&node[static_cast<std::size_t>(i)]);
    }
  }

  // Gives the truth of an expression for cur, the child under test. Or and And stop at the first
  // operand that settles the result.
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
          // Equality is tested apart from order, so <= and >= also hold for equal pairs that have
          // no order: true <= true holds, and so does a comparison of two missing values.
          case CmpOp::Le: return vals_less(a, b) || vals_equal(a, b);
          case CmpOp::Ge: return vals_less(b, a) || vals_equal(a, b);
        }
        return false;
      }
      case Expr::Kind::Query: {
        // Tests existence, not truth: [?@.a] holds for {"a":false} and {"a":null}.
        Nodes n;
        query(e.query, cur, n);
        return !n.empty();
      }
      case Expr::Kind::Function:
        return regex_test(e, cur);
      case Expr::Kind::Literal:
        return false;
    }
    return false;
  }

  Val value(const Expr& e, const json& cur) const {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return Val::of(&e.literal);
      case Expr::Kind::Query: {
        Nodes n;
        query(e.query, cur, n);
        // check_comparable() and check_argument() admit only singular queries here, so the list
        // holds one node or none.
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
          for (char c : x.get_ref<const std::string&>()) {
            // Counts code points by passing over UTF-8 continuation bytes, which have the form
            // 10xxxxxx: "é" takes two bytes and has length 1.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
          }
          return Val::number(count);
        }
        if (x.is_array() || x.is_object()) return Val::number(x.size());
        // Numbers, booleans and null have no length. The result is nothing, so length(@.a) < 5 is
        // false for them.
        return Val{};
      }
      case Fn::Count: {
        Nodes n;
        // args[0] is a query, because check_argument() accepts nothing else for a Nodes parameter.
        // A node selected twice counts twice.
        query(e.args[0]->query, cur, n);
        return Val::number(n.size());
      }
      case Fn::Value: {
        Nodes n;
        query(e.args[0]->query, cur, n);
        // Unlike a query in a comparison, this one may select many nodes; any number other than
        // one gives nothing.
        return n.size() == 1 ? Val::of(n[0]) : Val{};
      }
      default:
        return Val{};
    }
  }

  bool regex_test(const Expr& e, const json& cur) const {
    if (e.fn != Fn::Match && e.fn != Fn::Search) return false;
    Val subject = value(*e.args[0], cur);
    // A subject that is missing or not a string makes the test false, with no error raised.
    if (subject.nothing() || !subject.get().is_string()) return false;
    std::shared_ptr<const RE2> re = e.regex;
    if (!e.pattern_fixed) {
      Val pattern = value(*e.args[1], cur);
      if (pattern.nothing() || !pattern.get().is_string()) return false;
      // Patterns taken from the document are mostly one and the same:
      // the last one compiled is kept for the rest of this evaluation.
      const std::string& text = pattern.get().get_ref<const std::string&>();
      // The flag tells "no pattern yet" from an empty pattern, which would equal the initial
      // last_pattern_. A pattern that fails to compile is remembered with its null result, so it
      // is not tried again for the next node.
      if (!has_last_pattern_ || last_pattern_ != text) {
        last_pattern_ = text;
        last_regex_ = compile_iregexp(text);
        has_last_pattern_ = true;
      }
      re = last_regex_;
    }
    if (!re) return false;
    const std::string& text = subject.get().get_ref<const std::string&>();
    // match() needs the pattern to cover the whole subject, search() only some part of it: with
    // pattern b and subject abc, match() is false and search() is true.
    return e.fn == Fn::Match ? RE2::FullMatch(text, *re) : RE2::PartialMatch(text, *re);
  }

  const json& root_;
  // The cache is mutable so that const methods can fill it. JsonPath::select makes an Evaluator
  // for each call, so calls do not share it; a single Evaluator must not be used by several
  // threads at once.
  mutable bool has_last_pattern_ = false;
  mutable std::string last_pattern_;
  mutable std::shared_ptr<const RE2> last_regex_;
};

}  // namespace jsonpath_detail

std::string JsonPathError::message() const { return fmt::format("{} at position {}", reason, position); }

std::expected<JsonPath, JsonPathError> JsonPath::parse(std::string_view text) {
  using namespace jsonpath_detail;
  // Only ParseFail becomes an error result; other exceptions, such as a failed allocation, reach
  // the caller.
  try {
    Parser p(text);
    auto q = std::make_shared<Query>(p.parse_root());
    q->text = std::string(text);
    return JsonPath(std::move(q));
  } catch (const ParseFail& f) {
    // 1-based character position of the failing byte.
    std::size_t chars = 1;
    // Counts the characters that start before the failing byte, passing over continuation bytes.
    // In "$.é x" the x is at byte offset 5, four characters start before it, and the position is
    // 5.
    for (std::size_t k = 0; k < f.offset && k < text.size(); ++k) {
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++chars;
    }
    return std::unexpected(JsonPathError{f.reason, chars});
  }
}

std::vector<const nlohmann::json*> JsonPath::select(const nlohmann::json& document) const {
  jsonpath_detail::Nodes out;
  // The document is both root and current node here; the two differ only inside filters. A query
  // that matches nothing gives an empty list.
  jsonpath_detail::Evaluator(document).query(*q_, document, out);
  return out;
}

const std::string& JsonPath::text() const { return q_->text; }

}  // namespace velk::core
