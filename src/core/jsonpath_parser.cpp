/*
 * Turns JSONPath text into the Query tree in one left-to-right pass of a recursive-descent parser.
 * JsonPath::parse builds a Parser over the text. Segments lead to selectors, a filter selector
 * leads to the expression methods, and a query inside an expression leads back to segments. Every
 * method reads from the shared cursor i_ and leaves it just past what it accepted, so callers
 * depend on where it stops. Type rules are checked during the parse, once each operand is
 * complete. The first error unwinds the whole parse as an exception, which becomes the error value
 * of the result.
 */
#include "core/jsonpath.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/jsonpath_tree.hpp"
#include "core/utf8.hpp"

namespace velk::core {

namespace jsonpath_detail {
namespace {

// ---------------------------------------------------------------------------
// Parser. Failures are thrown inside this file only and turned into a
// JsonPathError by JsonPath::parse.

struct ParseFail {
  std::string reason;
  // Zero-based byte offset into the query. JsonPath::parse turns it into a character position
  // before a caller sees it.
  std::size_t offset;
};

// 9007199254740991, the bound up to which a double holds each integer exactly. It limits indexes
// and slice parts through parse_int; number literals in filters go through parse_number and are
// not held to it.
constexpr std::int64_t kMaxExactInt = (std::int64_t{1} << 53) - 1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up, lead and continuation bytes alike, count as name characters, so a non-ASCII
// name is taken without decoding. That relies on parse_root having validated the UTF-8 first. The
// cast is needed because char may be signed, which would make such bytes negative.
bool is_name_first(char c) { return is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Query parse_root() {
    // Must come before any other step: the later methods pass bytes from 0x80 up through
    // unexamined.
    if (!is_valid_utf8(s_)) fail("the query is not valid UTF-8", 0);
    if (at_end()) fail("empty query; a query starts with '$'");
    if (peek() != '$') fail("a query must start with '$'");
    ++i_;
    Query q;
    q.absolute = true;
    parse_segments(q);
    if (!at_end()) {
      // parse_segments gives back blanks it could not use, so they are still unread here. "$.a "
      // is reported at the blank itself, while "$.a x" is reported at the x.
      std::size_t blank = i_;
      skip_blank();
      if (at_end()) fail("white space after the end of the query", blank);
      fail(fmt::format("unexpected '{}'", current_char()));
    }
    return q;
  }

 private:
  // Reports at the cursor. Being noreturn, it may end a switch case or a function that returns a
  // value.
  [[noreturn]] void fail(std::string reason) const { throw ParseFail{std::move(reason), i_}; }
  // Reports at an earlier place, normally the start of the construct, for errors noticed only
  // after the cursor has moved on.
  [[noreturn]] void fail(std::string reason, std::size_t at) const { throw ParseFail{std::move(reason), at}; }

  bool at_end() const { return i_ >= s_.size(); }
  // Yields '\0' at the end, which a NUL byte in the query would also give. Callers that must tell
  // the two apart ask at_end() as well.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  char peek_at(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void skip_blank() {
    while (!at_end() && is_blank(s_[i_])) ++i_;
  }
  std::string current_char() const {
    if (at_end()) return "end of query";
    // Takes the whole UTF-8 character, so a message never shows half of one; the min keeps the
    // length within the text.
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

  // Counts one level of nesting for as long as it lives. Filters, '!', groups and function calls
  // each hold one, and every recursive path through the parser passes at least one of them, so the
  // limit bounds stack use. "[?(@.a)]" costs two levels: one for the filter, one for the group.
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
      // Blanks are allowed before a segment but do not belong to the query when none follows.
      // Rewinding to here lets the caller judge them: "$.a .b" parses, whereas parse_root rejects
      // "$.a ".
      std::size_t save = i_;
      skip_blank();
      if (peek() == '[' && !at_end()) {
        Segment seg;
        parse_bracketed(seg);
        q.segments.push_back(std::move(seg));
      } else if (peek() == '.' && !at_end()) {
        ++i_;
        Segment seg;
        // The first dot is already consumed, so a second one means descendant. A bracket may
        // follow ".." but not a single ".", and no blanks are skipped after the dots: "$..['a']"
        // parses, "$.['a']" and "$. a" fail.
        seg.descendant = peek() == '.';
        if (seg.descendant) ++i_;
        if (seg.descendant && peek() == '[') {
          parse_bracketed(seg);
        } else if (peek() == '*') {
          ++i_;
          seg.selectors.push_back(Selector{.kind = Selector::Kind::Wildcard});
        } else if (!at_end() && is_name_first(peek())) {
          seg.selectors.push_back(Selector{.kind = Selector::Kind::Name, .name = parse_shorthand()});
        } else {
          unexpected(seg.descendant ? "'[', '*' or a member name after '..'" : "'*' or a member name after '.'");
        }
        q.segments.push_back(std::move(seg));
      } else {
        i_ = save;
        return;
      }
    }
  }

  // The caller has already checked the first character with is_name_first. Digits are accepted
  // here only because they can no longer come first.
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
      // Parsed before looking for ',' or ']', so an empty "[]" and a trailing comma as in "['a',]"
      // both fail with a selector expected.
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
      // Taken after the blanks, so that an error such as the one for "[? 1]" points at the
      // expression and not at the '?'.
      std::size_t at = i_;
      auto e = parse_or();
      check_logical(*e, at);
      Selector sel{.kind = Selector::Kind::Filter};
      sel.filter = std::move(e);
      return sel;
    }
    if (c == '-' || is_digit(c) || c == ':') {
      std::optional<std::int64_t> start;
      // Left empty when the selector begins with ':', which is how a slice without a start is told
      // from one starting at 0.
      if (c != ':') start = parse_int();
      std::size_t after = i_;
      skip_blank();
      // No ':' after the integer means a plain index. This branch cannot be reached with an empty
      // start, since then the cursor still stands on the ':', so the dereference below is valid.
      if (peek() != ':' || at_end()) {
        i_ = after;
        return Selector{.kind = Selector::Kind::Index, .index = *start};
      }
      ++i_;
      // Omitted parts keep their defaults: no start, no end, step 1. "1:5:2" gives start 1, end 5,
      // step 2; "::2" gives only a step; "3:" gives only a start.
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
    // The value is built as a positive number and negated at the end; the range is symmetric, so
    // both signs share one test.
    std::int64_t v = 0;
    while (is_digit(peek())) {
      // Tested before each multiplication, so v is at most 2^53 - 1 when it grows and the result
      // stays near 9 * 10^16, far inside int64. The test after the loop catches a last digit that
      // crosses the limit.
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
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below. One met here has no partner and could not be encoded as UTF-8.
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
          // Only the quote that encloses the literal may be escaped: \' is valid in a
          // single-quoted string and an error in a double-quoted one.
          if (e == quote) {
            out += e;
            break;
          }
          fail("invalid escape in string literal", esc);
      }
    }
  }

  // Reads exactly four digits, most significant first: "00e9" gives 0xE9. `esc` is the backslash
  // of the escape and serves only for the error position; for a pair it is the first backslash in
  // both calls.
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

  // `pos` is a byte offset, like the cursor. Nodes are mutable only while being filled in; once
  // stored in a parent's args or a selector they are held as const.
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
        // Singular means child segments of one name or index each: "@.a[0] == 1" passes, "@.* ==
        // 1" and "@..a == 1" fail. A bare "@" has no segments and passes.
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

  // The nesting of these two sets precedence: "@.a || @.b && @.c" becomes Or(@.a, And(@.b, @.c)).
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
    if (!(peek() == op && peek_at(1) == op)) {
      i_ = save;
      // Returned without a logical check, because a lone operand may be a function argument, where
      // a literal or a value is legal. The callers check it: the filter selector and parse_group
      // with check_logical, parse_function with check_argument.
      return first;
    }
    check_logical(*first, at);
    auto e = make(kind, at);
    e->args.push_back(std::move(first));
    // Further operands join the same node, so "a && b && c" gives one And with three args, in
    // source order, not nested pairs.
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
    i_ = save;
    return e;
  }

  ExprPtr parse_basic() {
    std::size_t at = i_;
    // The look at the next character keeps a '!=' from being taken for a negation.
    if (peek() == '!' && peek_at(1) != '=') {
      Nest nest(*this);
      ++i_;
      skip_blank();
      std::size_t pos = i_;
      // '!' binds to one primary or group and no comparison is looked for after it. "!@.a == 1"
      // therefore fails at the "==", and negating a comparison takes "!(@.a == 1)".
      auto operand = peek() == '(' ? parse_group() : parse_primary();
      check_logical(*operand, pos);
      auto e = make(Expr::Kind::Not, at);
      e->args.push_back(std::move(operand));
      return e;
    }
    if (peek() == '(') return parse_group();
    auto lhs = parse_primary();
    std::size_t save = i_;
    skip_blank();
    std::optional<CmpOp> op;
    char c = peek(), d = peek_at(1);
    // The two-character operators are tried before '<' and '>', otherwise "<=" would be read as
    // '<' with a stray '=' left for the right side.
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
    // A primary, not a full expression: a group or '!' cannot stand on the right, and "1 < 2 < 3"
    // stops at the second '<', which the caller then rejects.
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
    // The parentheses are kept as a node of their own, and its result type is logical. So
    // "count((@.*))" is refused although "count(@.*)" is valid.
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
      // Consumes as many segments as follow and leaves the cursor before trailing blanks, so a
      // comparison or logical operator can be looked for next.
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
      // The '(' must follow the name directly. "length (@.a)" is read as a bare name and fails as
      // unknown, since only true, false and null are valid without a call.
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
    // Integers stay integers where they fit: int64 with a minus sign, uint64 without, so
    // 18446744073709551615 is kept exactly. One more overflows uint64 and falls through to the
    // double conversion, which may round.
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
    if (peek() != ')') {
      for (;;) {
        arg_at.push_back(i_);
        // Each argument is parsed as a general expression and judged later against its parameter
        // type, which lets the errors name the function.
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
    // Must precede the loop below, which indexes args and arg_at by the number of parameters. An
    // empty list such as "count()" ends up here too.
    if (e->args.size() != params.size()) {
      fail(fmt::format("{}() takes {} argument{}, not {}", name, params.size(), params.size() == 1 ? "" : "s",
                       e->args.size()),
           at);
    }
    for (std::size_t k = 0; k < params.size(); ++k) check_argument(name, *e->args[k], params[k], arg_at[k]);
    if ((fn == Fn::Match || fn == Fn::Search) && e->args[1]->kind == Expr::Kind::Literal) {
      // Set for a literal of any type. With a number as pattern, or a string that is not a valid
      // I-Regexp, regex stays null and the query still parses.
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
        case Expr::Kind::Query:
          // "length(@.a)" passes, "length(@.*)" does not: a value parameter has room for one node
          // at most.
          if (!arg.query.singular()) {
            fail(fmt::format("the argument of {}() must be a query that selects at most one node", name), at);
          }
          return;
        case Expr::Kind::Function:
          // Lets calls nest where the inner one yields a value, as in "length(value(@..a))";
          // match() and search() yield a logical result and are refused.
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
  // Byte offset of the next unread character; it moves back only to give up blanks that were
  // skipped in search of a continuation.
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace
}  // namespace jsonpath_detail

std::string JsonPathError::message() const { return fmt::format("{} at position {}", reason, position); }

std::expected<JsonPath, JsonPathError> JsonPath::parse(std::string_view text) {
  using namespace jsonpath_detail;
  try {
    Parser p(text);
    auto q = std::make_shared<Query>(p.parse_root());
    // The tree gets its own copy, since the parser works on a view of the caller's text. Queries
    // nested in filters keep an empty text.
    q->text = std::string(text);
    return JsonPath(std::move(q));
  } catch (const ParseFail& f) {
    // 1-based character position of the failing byte.
    std::size_t chars = 1;
    // Counts the characters before the offset by skipping UTF-8 continuation bytes. In "$.é!" the
    // '!' is at byte 4; '$', '.' and 'é' count three, so the position is 4. An error at the end of
    // the query lands one past the last character.
    for (std::size_t k = 0; k < f.offset && k < text.size(); ++k) {
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++chars;
    }
    return std::unexpected(JsonPathError{f.reason, chars});
  }
}

const std::string& JsonPath::text() const { return q_->text; }

// Recognises a chain of single names ending in a wildcard: "$.a.b.*" and "$['a']['b'][*]" both
// give {"a", "b"}. "$.*" gives an empty list, which differs from nullopt, the answer for "$",
// "$.a" or anything with "..", an index, a slice, a filter or several selectors in one bracket.
std::optional<std::vector<std::string>> JsonPath::names_then_wildcard() const {
  using jsonpath_detail::Selector;
  const auto& segments = q_->segments;
  if (!q_->absolute || segments.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (seg.descendant || seg.selectors.size() != 1) return std::nullopt;
    const bool last = i + 1 == segments.size();
    const Selector::Kind want = last ? Selector::Kind::Wildcard : Selector::Kind::Name;
    if (seg.selectors[0].kind != want) return std::nullopt;
    if (!last) names.push_back(seg.selectors[0].name);
  }
  return names;
}

}  // namespace velk::core
