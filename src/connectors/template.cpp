/*
 * Compiles text templates written in a Jinja-like syntax and renders them against a JSON context.
 * Template::compile runs the source through split, which cuts it into text and tags and has
 * tokenize lex each tag, then through Parser, which builds a tree of statement nodes and
 * expressions. Template::render walks that tree with a fresh Renderer, appending to one output
 * string and keeping loop variables on a scope stack searched before the context. Errors travel as
 * values carrying a line until compile or render formats them into one message. Environment keeps
 * compiled templates by name, so adding comes before rendering.
 */
#include "connectors/template.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace velk::connectors::tmpl {

using Json = nlohmann::json;

namespace {

// The placeholders are message, template name and line, in that order. The string is passed
// through fmt::runtime, so a placeholder that does not fit its arguments shows up when an error is
// formatted, not when the program is built.
constexpr std::string_view kSyntaxErrorFormat = "syntax error: {} (in {}:{})";
constexpr std::string_view kRenderErrorFormat = "invalid operation: {} (in {}:{})";
constexpr std::string_view kNotFoundFormat = "template not found: template {:?} does not exist";
// Nesting of expressions and blocks a template may have.
constexpr int kMaxDepth = 200;

// ---- values ----

// A template value: a JSON value, or undefined (a member the data lacks).
struct Value {
  std::optional<Json> j;  // empty: undefined
  // Undefined differs from a JSON null, which templates call none: undefined prints as an empty
  // string and is replaced by the default filter, while none prints as "none" and passes through a
  // plain default unchanged.
  static Value undefined() { return {}; }
  static Value of(Json v) { return Value{std::move(v)}; }
  bool is_undefined() const { return !j.has_value(); }
  bool is_none() const { return j && j->is_null(); }
  bool is_string() const { return j && j->is_string(); }
  bool is_number() const { return j && j->is_number(); }
  // True for both signed and unsigned JSON integers, so a value that passes may still exceed
  // INT64_MAX. Code that needs int64 arithmetic asks both_int instead.
  bool is_int() const { return j && j->is_number_integer(); }
  bool is_seq() const { return j && j->is_array(); }
  bool is_map() const { return j && j->is_object(); }
  // Precondition: is_string() holds. On undefined the optional would be dereferenced while empty,
  // and on another JSON type get_ref throws.
  const std::string& str() const { return j->get_ref<const std::string&>(); }
};

// Gives the type names that appear in render errors. Integers and floats both end up in the
// default case and are reported as "number".
std::string kind_name(const Value& v) {
  if (v.is_undefined()) return "undefined";
  switch (v.j->type()) {
    case Json::value_t::null: return "none";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "number";
  }
}

// Decides if, and, or, not and the conditional expression. Undefined, none, false, zero and empty
// strings, arrays or maps count as false; the string "0" is not empty and so counts as true.
bool truthy(const Value& v) {
  if (!v.j) return false;
  const Json& j = *v.j;
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return false;
  }
}

// An indent of -1 gives compact output. Non-ASCII text is kept as it is, and the replace handler
// substitutes invalid UTF-8 with the replacement character, where the library's default handler
// would throw and end the whole render.
std::string dump_json(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // fmt prints a whole double without a fraction, so 2.0 comes out as "2"; the suffix below makes
  // it "2.0" and keeps floats distinguishable from integers. A text such as "1e+20" already has an
  // exponent and is left alone.
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The text an output tag, the ~ operator and several filters use. Strings come out raw, without
// quotes, while arrays and maps come out as compact JSON, in which nested strings are quoted.
std::string to_text(const Value& v) {
  if (!v.j) return {};
  const Json& j = *v.j;
  switch (j.type()) {
    case Json::value_t::null: return "none";
    case Json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(j.get<std::uint64_t>());
    case Json::value_t::number_float: return float_text(j.get<double>());
    default: return dump_json(j);
  }
}

// JSON for the tojson filter: characters that could end an HTML script or
// attribute context are written as escapes, as Jinja engines do.
std::string html_safe_json(const Json& j, int indent) {
  // In serialized JSON the four characters replaced below can occur only inside string literals,
  // because the structural syntax uses none of them. Writing them as unicode escapes therefore
  // leaves the parsed value unchanged.
  std::string raw = dump_json(j, indent);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Steps from one lead byte to the next. A sequence cut off at the end of the string moves i past
  // the size, which ends the loop with that fragment counted as one character. The step must be at
  // least 1 or the loop would not advance.
  for (std::size_t i = 0; i < s.size(); i += core::utf8_char_len(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

// ---- syntax tree ----

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// Arguments are kept as unevaluated expressions, in source order. Two keyword arguments of the
// same name are both stored, and the renderer's lookup takes the first.
struct FilterCall {
  std::string name;
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
};

// One node type serves all operators; op decides which of the fields below carry meaning. Nodes
// are shared as pointers to const, so the parser fills in fields such as name right after creating
// a node, before anything else refers to it.
struct Expr {
  enum class Op {
    Literal, Var, Attr, Index, List, Call, Filter, Test, Not, Neg, Pos, And, Or, Cond,
    Add, Sub, Mul, Div, FloorDiv, Mod, Concat, Eq, Ne, Lt, Le, Gt, Ge, In, NotIn,
  };
  Op op = Op::Literal;
  int line = 1;
  Json literal;
  std::string name;             // Var, Attr, Call (method), Test
  std::vector<ExprPtr> kids;    // operands; List items; Cond: then, cond, else
  FilterCall filter;            // Filter (kids[0] is the input)
  bool negated = false;         // Test: "is not"
  int height = 1;               // of the subtree, bounded so evaluation cannot run out of stack
};

// Longest operand chain an expression tree may have.
constexpr int kMaxExprHeight = 400;

// A leaf has height 1 and a parent is one more than its tallest child, so a left-growing chain of
// n operands has height n. With the limit of 400, a sum of 400 plain operands is accepted and one
// of 401 is refused.
int height_of(const std::vector<ExprPtr>& kids) {
  int h = 0;
  for (const auto& k : kids) h = std::max(h, k->height);
  return h + 1;
}

}  // namespace

// A statement of the compiled template; kind tells which fields are in use. It stands outside the
// unnamed namespaces because Template's root_ points to it. Rendering takes nodes by const
// reference and does not change them.
struct Node {
  enum class Kind { Body, Text, Output, If, For };
  Kind kind = Kind::Body;
  int line = 1;
  std::string text;
  ExprPtr expr;
  std::vector<std::shared_ptr<Node>> children;                           // Body
  // Conditions with their bodies in source order, the if first and then each elif; the first
  // truthy one is rendered.
  std::vector<std::pair<ExprPtr, std::shared_ptr<Node>>> branches;       // If
  // For an if it is rendered when no branch matched; for a loop, when there was nothing to
  // iterate.
  std::shared_ptr<Node> else_body;                                       // If, For
  std::vector<std::string> loop_vars;                                    // For
  std::shared_ptr<Node> body;                                            // For
};

namespace {

// ---- lexer ----

enum class Tok { Name, String, Int, Float, Op, End };

// Names and operators are compared by text. String literals carry their content in value and leave
// text empty. Numbers fill both: value for the literal, and the digits in text for attribute
// access such as row.0.
struct Token {
  Tok type = Tok::End;
  std::string text;
  Json value;
  int line = 1;
};

// A stretch of the source: literal text, or one tag already lexed. Comments produce no piece. The
// line is that of the start of the text or of the tag's opening brace.
struct Piece {
  enum class Kind { Text, Var, Block } kind;
  std::string text;            // Text
  std::vector<Token> tokens;   // Var, Block
  int line = 1;
};

struct SyntaxError {
  std::string message;
  int line;
};

int count_lines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Names are ASCII only; a byte of a multi-byte character outside a string literal ends up as an
// unexpected character in tokenize.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Tokens of one tag's inside; `line` is the line where it starts.
std::expected<std::vector<Token>, SyntaxError> tokenize(std::string_view s, int line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    // Taken before the token is read, since a string literal may span lines and advance the
    // counter. An unclosed string is reported at its opening quote.
    t.line = line;
    if (is_name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && is_name_char(s[j])) ++j;
      t.type = Tok::Name;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (c >= '0' && c <= '9') {
      // Underscores may group digits and are dropped below, so 1_000 is read as 1000.
      std::size_t j = i;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '_')) ++j;
      bool is_float = false;
      // A dot belongs to the number only when a digit follows, so 1.5 is one float, while in 1.x
      // the dot stays a separate operator token.
      if (j + 1 < s.size() && s[j] == '.' && s[j + 1] >= '0' && s[j + 1] <= '9') {
        is_float = true;
        ++j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      }
      std::string digits;
      for (char d : s.substr(i, j - i)) {
        if (d != '_') digits += d;
      }
      if (is_float) {
        t.type = Tok::Float;
        t.value = std::strtod(digits.c_str(), nullptr);
      } else {
        t.type = Tok::Int;
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make a valid literal fail. The largest accepted literal is 9223372036854775807; a minus
        // sign is a separate operator applied later.
        errno = 0;
        char* end = nullptr;
        unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
        if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) {
          return std::unexpected(SyntaxError{"integer literal too large", line});
        }
        t.value = static_cast<std::int64_t>(v);
      }
      t.text = digits;
      i = j;
    } else if (c == '"' || c == '\'') {
      std::string val;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        char d = s[j];
        if (d == c) {
          closed = true;
          ++j;
          break;
        }
        if (d == '\n') ++line;
        if (d == '\\' && j + 1 < s.size()) {
          char e = s[j + 1];
          switch (e) {
            case 'n': val += '\n'; break;
            case 't': val += '\t'; break;
            case 'r': val += '\r'; break;
            case '\\': val += '\\'; break;
            case '"': val += '"'; break;
            case '\'': val += '\''; break;
            // An unknown escape keeps its backslash, so a literal containing backslash and d
            // yields those two characters.
            default: val += '\\'; val += e;
          }
          j += 2;
          continue;
        }
        val += d;
        ++j;
      }
      if (!closed) return std::unexpected(SyntaxError{"unexpected end of string", t.line});
      t.type = Tok::String;
      t.value = std::move(val);
      i = j;
    } else {
      // Two-character operators are tried first; otherwise <= would be read as < followed by =,
      // which the grammar does not accept.
      static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//"};
      t.type = Tok::Op;
      for (auto op : two) {
        if (s.substr(i, 2) == op) t.text = std::string(op);
      }
      if (t.text.empty()) {
        if (std::string_view(".,:|()[]{}+-*/%~<>=").find(c) == std::string_view::npos) {
          return std::unexpected(SyntaxError{fmt::format("unexpected character {:?}", std::string(1, c)), line});
        }
        t.text = std::string(1, c);
      }
      i += t.text.size();
    }
    out.push_back(std::move(t));
  }
  // The list is closed by an End token even when the tag is empty. Parser's peek and next rely on
  // this sentinel to stay within the vector.
  Token end;
  end.type = Tok::End;
  end.line = line;
  out.push_back(end);
  return out;
}

void rstrip(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Splits the source into text and tags, applying "-" whitespace control.
std::expected<std::vector<Piece>, SyntaxError> split(std::string_view src) {
  std::vector<Piece> out;
  int line = 1;
  std::size_t i = 0;
  // Set by a minus sign before a closer and applied to the text that follows that tag. Every tag,
  // comments included, decides it anew.
  bool strip_next = false;
  // The bound includes src.size() so that a source ending in a tag takes one more pass, finds no
  // opener and leaves through the break.
  while (i <= src.size()) {
    std::size_t open = src.find('{', i);
    // A brace opens a tag only when followed by a second brace, a percent sign or a hash. Any
    // other brace, as in embedded JSON, stays text and the search goes on behind it.
    while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' &&
           src[open + 1] != '#') {
      open = src.find('{', open + 1);
    }
    // A lone brace as the very last character has no partner to check and is treated as text.
    if (open != std::string_view::npos && open + 1 >= src.size()) open = std::string_view::npos;
    std::string text(src.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (strip_next) {
      std::size_t k = 0;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
      text.erase(0, k);
    }
    // Kept before the counter moves on. Lines are counted on the untrimmed source below, because
    // whitespace control may have removed line feeds from the text that later tags still have to
    // count.
    const int text_line = line;
    line += count_lines(src.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) {
      if (!text.empty()) out.push_back({Piece::Kind::Text, std::move(text), {}, text_line});
      break;
    }
    const char kind = src[open + 1];
    std::size_t inner = open + 2;
    bool strip_before = false;
    if (inner < src.size() && src[inner] == '-') {
      strip_before = true;
      ++inner;
    } else if (inner < src.size() && src[inner] == '+') {
      ++inner;
    }
    // Must happen before the piece is stored. Text consisting of whitespace alone becomes empty
    // here and yields no piece.
    if (strip_before) rstrip(text);
    if (!text.empty()) out.push_back({Piece::Kind::Text, std::move(text), {}, text_line});

    const std::string_view closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    std::size_t close = std::string_view::npos;
    if (kind == '#') {
      // Comments are searched without regard to quotes, so an apostrophe in a comment does not
      // hide its closer.
      close = src.find(closer, inner);
    } else {
      // The closer outside string literals.
      char quote = 0;
      // Tracks quotes so that a closer inside a string literal does not end the tag: in {{ "}}" }}
      // the first pair of braces is content and the second ends the tag.
      for (std::size_t k = inner; k + 1 < src.size(); ++k) {
        char c = src[k];
        if (quote) {
          if (c == '\\') {
            // Steps over the escaped character, so that an escaped quote does not end the literal.
            // This has to agree with how tokenize reads strings.
            ++k;
          } else if (c == quote) {
            quote = 0;
          }
          continue;
        }
        if (c == '"' || c == '\'') {
          quote = c;
          continue;
        }
        if (src.substr(k, 2) == closer) {
          close = k;
          break;
        }
      }
    }
    if (close == std::string_view::npos) {
      std::string what = kind == '{' ? "variable block" : kind == '%' ? "block" : "comment";
      // The counter still stands at the opener here, so an unclosed tag is reported where it
      // begins and not at the end of the source.
      return std::unexpected(SyntaxError{fmt::format("unexpected end of input, expected end of {}", what), line});
    }
    std::size_t body_end = close;
    strip_next = false;
    // The sign belongs to the closer, not to the expression; it is cut off before lexing,
    // otherwise {{ x -}} would be parsed as an unfinished subtraction. Comparing with inner keeps
    // a sign already used by the opener from counting twice.
    if (body_end > inner && src[body_end - 1] == '-') {
      strip_next = true;
      --body_end;
    } else if (body_end > inner && src[body_end - 1] == '+') {
      --body_end;
    }
    if (kind != '#') {
      auto toks = tokenize(src.substr(inner, body_end - inner), line);
      if (!toks) return std::unexpected(toks.error());
      out.push_back({kind == '{' ? Piece::Kind::Var : Piece::Kind::Block, {}, std::move(*toks), line});
    }
    // Added after tokenizing, since tokenize must start from the opener's line and counts line
    // feeds within the tag by itself.
    line += count_lines(src.substr(open, close + 2 - open));
    i = close + 2;
  }
  return out;
}

// ---- parser ----

class Parser {
 public:
  explicit Parser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  // Meant to be called once per Parser: text is moved out of the pieces and the position is not
  // reset. The first error ends the parse, which is why error paths leave the depth counter as it
  // is.
  std::expected<std::shared_ptr<Node>, SyntaxError> parse() {
    auto body = parse_body({});
    if (!body) return std::unexpected(body.error());
    if (pos_ < pieces_.size()) {
      const Piece& p = pieces_[pos_];
      return std::unexpected(SyntaxError{fmt::format("unexpected {}", p.tokens.front().text), p.line});
    }
    return body;
  }

 private:
  // Parses nodes until a block tag whose first word is one of `stops` (left
  // unconsumed) or the end.
  std::expected<std::shared_ptr<Node>, SyntaxError> parse_body(std::vector<std::string_view> stops) {
    // Blocks and expressions share this one counter, so an expression deep inside nested blocks
    // has less room left. It bounds the parser's own recursion, and with it the recursion of the
    // renderer over nested bodies.
    if (++depth_ > kMaxDepth) return std::unexpected(SyntaxError{"template nesting too deep", line_here()});
    auto body = std::make_shared<Node>();
    body->kind = Node::Kind::Body;
    while (pos_ < pieces_.size()) {
      Piece& p = pieces_[pos_];
      if (p.kind == Piece::Kind::Text) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Text;
        n->text = std::move(p.text);
        n->line = p.line;
        body->children.push_back(std::move(n));
        ++pos_;
        continue;
      }
      // Points into pieces_, which is neither grown nor shrunk while parsing, so the pointer and
      // token references taken from it stay valid.
      toks_ = &p.tokens;
      tp_ = 0;
      if (p.kind == Piece::Kind::Var) {
        if (peek().type == Tok::End) return fail("expected an expression, got end of variable block");
        auto e = parse_expr();
        if (!e) return std::unexpected(e.error());
        // Leftover tokens mean the expression ended early, as in {{ a b }}; without this check the
        // second name would be dropped silently.
        if (peek().type != Tok::End) return fail(fmt::format("unexpected {}, expected end of variable block", describe(peek())));
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Output;
        n->expr = *e;
        n->line = p.line;
        body->children.push_back(std::move(n));
        ++pos_;
        continue;
      }
      const Token& kw = peek();
      if (kw.type != Tok::Name) return fail("expected a statement name");
      // Checked before the known statements. The tag is left in place so that the caller can see
      // which stop word ended the body: parse_if reads it to tell elif, else and endif apart.
      for (auto s : stops) {
        if (kw.text == s) {
          --depth_;
          return body;
        }
      }
      if (kw.text == "if") {
        auto n = parse_if();
        if (!n) return std::unexpected(n.error());
        body->children.push_back(*n);
      } else if (kw.text == "for") {
        auto n = parse_for();
        if (!n) return std::unexpected(n.error());
        body->children.push_back(*n);
      } else {
        return fail(fmt::format("unknown statement {}", kw.text));
      }
    }
    if (!stops.empty()) {
      // The last stop word is the one named in the message, so callers list the closing tag last:
      // for elif, else, endif the error says that endif was expected.
      return std::unexpected(SyntaxError{fmt::format("unexpected end of input, expected {}", stops.back()), line_here()});
    }
    --depth_;
    return body;
  }

  // At a block tag: its tokens after the keyword.
  void enter_tag() {
    toks_ = &pieces_[pos_].tokens;
    tp_ = 1;
  }
  // Verifies that nothing follows in the tag and moves on to the next piece. It must run before
  // parse_body, which would otherwise meet the same tag again.
  std::expected<void, SyntaxError> end_tag() {
    if (peek().type != Tok::End) return fail(fmt::format("unexpected {}, expected end of block", describe(peek())));
    ++pos_;
    return {};
  }

  // Each pass handles one if, elif or else tag together with its body. For if a, elif b, else,
  // endif the loop stores two branches, then the else body, and leaves by the break. Both exits
  // stand on the endif tag, which is consumed after the loop.
  std::expected<std::shared_ptr<Node>, SyntaxError> parse_if() {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::If;
    n->line = pieces_[pos_].line;
    std::string kw = "if";
    for (;;) {
      enter_tag();
      if (kw == "else") {
        if (auto r = end_tag(); !r) return std::unexpected(r.error());
        // Only endif can close an else body, so a later elif reaches parse_body as an unknown
        // statement.
        auto b = parse_body({"endif"});
        if (!b) return std::unexpected(b.error());
        n->else_body = *b;
        break;
      }
      auto cond = parse_expr();
      if (!cond) return std::unexpected(cond.error());
      if (auto r = end_tag(); !r) return std::unexpected(r.error());
      auto b = parse_body({"elif", "else", "endif"});
      if (!b) return std::unexpected(b.error());
      n->branches.emplace_back(*cond, *b);
      // parse_body returned at one of its stop words, so the current piece is a block tag whose
      // first token is that word.
      kw = pieces_[pos_].tokens.front().text;
      if (kw == "endif") break;
    }
    enter_tag();
    if (auto r = end_tag(); !r) return std::unexpected(r.error());
    return n;
  }

  // Reads one or two names, the word in, the iterated expression, the body and an optional else
  // body. As in parse_if, the closing tag is consumed last, leaving pos_ behind it.
  std::expected<std::shared_ptr<Node>, SyntaxError> parse_for() {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::For;
    n->line = pieces_[pos_].line;
    enter_tag();
    for (;;) {
      if (peek().type != Tok::Name) return fail(fmt::format("unexpected {}, expected a name", describe(peek())));
      n->loop_vars.push_back(next().text);
      if (!accept_op(",")) break;
    }
    if (n->loop_vars.size() > 2) return fail("at most two loop variables are supported");
    if (!(peek().type == Tok::Name && peek().text == "in")) return fail(fmt::format("unexpected {}, expected in", describe(peek())));
    next();
    // Starts below the conditional level, so a trailing if is not taken as part of the iterated
    // expression and fails in end_tag. Since parse_expr is bypassed, its check for a tree grown
    // too tall is repeated below.
    auto it = parse_or();
    if (!it) return std::unexpected(it.error());
    if (too_tall_) return fail("expression nesting too deep");
    n->expr = *it;
    if (auto r = end_tag(); !r) return std::unexpected(r.error());
    auto b = parse_body({"else", "endfor"});
    if (!b) return std::unexpected(b.error());
    n->body = *b;
    if (pieces_[pos_].tokens.front().text == "else") {
      enter_tag();
      if (auto r = end_tag(); !r) return std::unexpected(r.error());
      auto e = parse_body({"endfor"});
      if (!e) return std::unexpected(e.error());
      n->else_body = *e;
    }
    enter_tag();
    if (auto r = end_tag(); !r) return std::unexpected(r.error());
    return n;
  }

  // ---- expressions ----

  using R = std::expected<ExprPtr, SyntaxError>;

  const Token& peek() const { return (*toks_)[tp_]; }
  // Returns the current token and advances, but stays on End once there. A token other than End
  // therefore has a successor, which is what makes the lookups at tp_ + 1 valid.
  const Token& next() { return (*toks_)[tp_ < toks_->size() - 1 ? tp_++ : tp_]; }
  bool is_op(std::string_view op) const { return peek().type == Tok::Op && peek().text == op; }
  bool is_word(std::string_view w) const { return peek().type == Tok::Name && peek().text == w; }
  bool accept_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  // Once a tag has been entered this is the line of its current token, and it stays so afterwards.
  // A missing endif is therefore reported at the last tag that was read.
  int line_here() const {
    if (toks_) return peek().line;
    return pos_ < pieces_.size() ? pieces_[pos_].line : (pieces_.empty() ? 1 : pieces_.back().line);
  }
  std::unexpected<SyntaxError> fail(std::string msg) const { return std::unexpected(SyntaxError{std::move(msg), line_here()}); }
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::End: return "end of input";
      case Tok::String: return "string";
      case Tok::Int:
      case Tok::Float: return "number";
      default: return fmt::format("`{}`", t.text);
    }
  }

  // Creates the node and records its height. A tree over the limit is still returned; the flag it
  // sets stops the operator loops and makes the enclosing expression fail.
  ExprPtr make(Expr::Op op, int line, std::vector<ExprPtr> kids = {}) {
    auto e = std::make_shared<Expr>();
    e->op = op;
    e->line = line;
    e->kids = std::move(kids);
    e->height = height_of(e->kids);
    if (e->height > kMaxExprHeight) too_tall_ = true;
    return e;
  }
  // Set when a tree grew past kMaxExprHeight: the operator loops stop there, so
  // no deeper tree is built (its destruction would recurse), and the expression
  // fails once parsed.
  bool too_tall_ = false;

  // Entry point for a full expression, including the form a if c else b. The else part calls this
  // method again, so chains group to the right: a if x else b if y else c means a if x else (b if
  // y else c).
  R parse_expr() {
    if (++depth_ > kMaxDepth) return fail("expression nesting too deep");
    auto v = parse_or();
    if (!v) return v;
    if (is_word("if")) {
      int line = next().line;
      auto cond = parse_or();
      if (!cond) return cond;
      ExprPtr otherwise = make(Expr::Op::Var, line);  // undefined when no else
      // The lexer cannot produce a name beginning with this control character, so the marker
      // cannot collide with a template variable. Renderer::eval compares against the same string.
      std::const_pointer_cast<Expr>(otherwise)->name = "\x01undefined";
      if (is_word("else")) {
        next();
        auto e = parse_expr();
        if (!e) return e;
        otherwise = *e;
      }
      // Order matters: kids[0] is the result when true, kids[1] the condition and kids[2] the
      // alternative, which is how eval indexes them.
      v = make(Expr::Op::Cond, line, {*v, *cond, otherwise});
    }
    --depth_;
    if (too_tall_) return fail("expression nesting too deep");
    return v;
  }

  // First step of the precedence ladder, from loosest to tightest: or, and, not, comparisons, ~,
  // sums, products, signs, filters and tests, then attribute and index access. Each level parses
  // its operands with the next one and loops, so equal operators group to the left.
  R parse_or() {
    auto l = parse_and();
    while (l && !too_tall_ && is_word("or")) {
      int line = next().line;
      auto r = parse_and();
      if (!r) return r;
      l = make(Expr::Op::Or, line, {*l, *r});
    }
    return l;
  }

  R parse_and() {
    auto l = parse_not();
    while (l && !too_tall_ && is_word("and")) {
      int line = next().line;
      auto r = parse_not();
      if (!r) return r;
      l = make(Expr::Op::And, line, {*l, *r});
    }
    return l;
  }

  R parse_not() {
    if (is_word("not")) {
      // Counted separately because a run of not recurses here without passing through parse_expr.
      if (++depth_ > kMaxDepth) return fail("expression nesting too deep");
      int line = next().line;
      auto v = parse_not();
      --depth_;
      if (!v) return v;
      return make(Expr::Op::Not, line, {*v});
    }
    return parse_compare();
  }

  // Comparisons loop like the arithmetic levels, so 1 < 2 < 3 is read as (1 < 2) < 3. At render
  // time the left side is then a bool, which compare refuses to order against a number.
  R parse_compare() {
    auto l = parse_concat();
    while (l && !too_tall_) {
      Expr::Op op;
      if (is_op("==")) op = Expr::Op::Eq;
      else if (is_op("!=")) op = Expr::Op::Ne;
      else if (is_op("<")) op = Expr::Op::Lt;
      else if (is_op("<=")) op = Expr::Op::Le;
      else if (is_op(">")) op = Expr::Op::Gt;
      else if (is_op(">=")) op = Expr::Op::Ge;
      else if (is_word("in")) op = Expr::Op::In;
      else if (is_word("not") && (*toks_)[tp_ + 1].type == Tok::Name && (*toks_)[tp_ + 1].text == "in") {
        // Skips the word not; the shared next() below the chain then takes in. A not that is not
        // followed by in leaves the loop untouched.
        next();
        op = Expr::Op::NotIn;
      } else {
        break;
      }
      int line = next().line;
      auto r = parse_concat();
      if (!r) return r;
      l = make(op, line, {*l, *r});
    }
    return l;
  }

  // Binds more loosely than plus, so "n=" ~ 1 + 2 adds first and gives "n=3".
  R parse_concat() {
    auto l = parse_additive();
    while (l && !too_tall_ && is_op("~")) {
      int line = next().line;
      auto r = parse_additive();
      if (!r) return r;
      l = make(Expr::Op::Concat, line, {*l, *r});
    }
    return l;
  }

  R parse_additive() {
    auto l = parse_mul();
    while (l && !too_tall_ && (is_op("+") || is_op("-"))) {
      const Token& t = next();
      auto r = parse_mul();
      if (!r) return r;
      l = make(t.text == "+" ? Expr::Op::Add : Expr::Op::Sub, t.line, {*l, *r});
    }
    return l;
  }

  R parse_mul() {
    auto l = parse_unary();
    while (l && !too_tall_ && (is_op("*") || is_op("/") || is_op("//") || is_op("%"))) {
      const Token& t = next();
      auto r = parse_unary();
      if (!r) return r;
      Expr::Op op = t.text == "*" ? Expr::Op::Mul : t.text == "/" ? Expr::Op::Div : t.text == "//" ? Expr::Op::FloorDiv : Expr::Op::Mod;
      l = make(op, t.line, {*l, *r});
    }
    return l;
  }

  // A sign applies after filters, since the operand comes from parse_filtered: -x|abs means the
  // negation of x|abs. Repeated signs recurse, hence the depth count.
  R parse_unary() {
    if (is_op("-") || is_op("+")) {
      if (++depth_ > kMaxDepth) return fail("expression nesting too deep");
      const Token& t = next();
      auto v = parse_unary();
      --depth_;
      if (!v) return v;
      return make(t.text == "-" ? Expr::Op::Neg : Expr::Op::Pos, t.line, {*v});
    }
    return parse_filtered();
  }

  // Keeps unknown filters a compile error. The list has to match the branches of
  // Renderer::apply_filter: a name present here but missing there compiles and then fails when
  // rendered.
  static bool known_filter(std::string_view n) {
    static constexpr std::string_view names[] = {
        "default", "d", "upper", "lower", "capitalize", "title", "trim", "length", "count", "join", "replace",
        "string", "int", "float", "first", "last", "abs", "escape", "e", "urlencode", "items", "keys", "values",
        "tojson"};
    return std::find(std::begin(names), std::end(names), n) != std::end(names);
  }
  // The names must match the chain under Op::Test in Renderer::eval. A test listed here without a
  // case there would evaluate to false without any error.
  static bool known_test(std::string_view n) {
    static constexpr std::string_view names[] = {"defined", "undefined", "none", "string", "number",
                                                  "mapping", "sequence", "true", "false"};
    return std::find(std::begin(names), std::end(names), n) != std::end(names);
  }

  std::expected<void, SyntaxError> parse_args(std::vector<ExprPtr>& args,
                                              std::vector<std::pair<std::string, ExprPtr>>* kwargs) {
    // Without an opening parenthesis there are simply no arguments, which lets x|upper and
    // x|upper() mean the same.
    if (!accept_op("(")) return {};
    while (!is_op(")")) {
      // A name directly followed by = is a keyword argument. With kwargs null, as for method
      // calls, the name is parsed as an ordinary expression and the = is then refused.
      if (kwargs && peek().type == Tok::Name && (*toks_)[tp_ + 1].type == Tok::Op && (*toks_)[tp_ + 1].text == "=") {
        std::string key = next().text;
        next();
        auto v = parse_expr();
        if (!v) return std::unexpected(v.error());
        kwargs->emplace_back(std::move(key), *v);
      } else {
        auto v = parse_expr();
        if (!v) return std::unexpected(v.error());
        args.push_back(*v);
      }
      // After a comma the loop condition is tested again, so a trailing comma before the closing
      // parenthesis is allowed.
      if (!accept_op(",")) break;
    }
    if (!accept_op(")")) return fail(fmt::format("unexpected {}, expected `)`", describe(peek())));
    return {};
  }

  // Filters chain from left to right, each wrapping the previous result: x|trim|upper trims first.
  // At most one is test may follow, and it applies to the filtered value.
  R parse_filtered() {
    auto v = parse_postfix();
    while (v && !too_tall_ && is_op("|")) {
      next();
      if (peek().type != Tok::Name) return fail(fmt::format("unexpected {}, expected a filter name", describe(peek())));
      const Token& name = next();
      if (!known_filter(name.text)) return fail(fmt::format("unknown filter {}", name.text));
      auto e = std::make_shared<Expr>();
      e->op = Expr::Op::Filter;
      e->line = name.line;
      e->filter.name = name.text;
      e->kids = {*v};
      if (auto r = parse_args(e->filter.args, &e->filter.kwargs); !r) return std::unexpected(r.error());
      // Arguments count towards the height as well as the input, because evaluating a filter
      // recurses into both.
      std::vector<ExprPtr> all = e->kids;
      all.insert(all.end(), e->filter.args.begin(), e->filter.args.end());
      for (const auto& [k, x] : e->filter.kwargs) all.push_back(x);
      e->height = height_of(all);
      if (e->height > kMaxExprHeight) too_tall_ = true;
      v = e;
    }
    // Because tests bind tighter than arithmetic and comparisons, a + b is defined tests b alone,
    // and not x is defined negates the test.
    if (v && is_word("is")) {
      int line = next().line;
      bool negated = false;
      if (is_word("not")) {
        next();
        negated = true;
      }
      if (peek().type != Tok::Name) return fail(fmt::format("unexpected {}, expected a test name", describe(peek())));
      std::string name = next().text;
      if (!known_test(name)) return fail(fmt::format("unknown test {}", name));
      auto e = std::make_shared<Expr>();
      e->op = Expr::Op::Test;
      e->line = line;
      e->name = std::move(name);
      e->negated = negated;
      e->kids = {*v};
      e->height = height_of(e->kids);
      if (e->height > kMaxExprHeight) too_tall_ = true;
      v = e;
    }
    return v;
  }

  R parse_postfix() {
    auto v = parse_primary();
    while (v && !too_tall_) {
      if (is_op(".")) {
        int line = next().line;
        // An integer is accepted after the dot so that row.0 can address an array element;
        // get_attr turns the digits into an index.
        if (peek().type != Tok::Name && peek().type != Tok::Int) {
          return fail(fmt::format("unexpected {}, expected an attribute name", describe(peek())));
        }
        const Token& t = next();
        auto e = make(Expr::Op::Attr, line, {*v});
        std::const_pointer_cast<Expr>(e)->name = t.text;
        if (is_op("(")) {
          auto call = std::make_shared<Expr>();
          call->op = Expr::Op::Call;
          call->line = line;
          call->name = t.text;
          call->kids = {*v};
          call->height = height_of(call->kids);
          if (call->height > kMaxExprHeight) too_tall_ = true;
          if (auto r = parse_args(call->filter.args, nullptr); !r) return std::unexpected(r.error());
          // Of methods only these three map views exist, and other names fail at compile time.
          // Unlike the filters of the same names they are written with a dot and parentheses.
          if (t.text != "items" && t.text != "keys" && t.text != "values") {
            return fail(fmt::format("unknown method {}", t.text));
          }
          v = call;
          continue;
        }
        v = e;
      } else if (is_op("[")) {
        int line = next().line;
        auto idx = parse_expr();
        if (!idx) return idx;
        if (!accept_op("]")) return fail(fmt::format("unexpected {}, expected `]`", describe(peek())));
        v = make(Expr::Op::Index, line, {*v, *idx});
      } else {
        break;
      }
    }
    return v;
  }

  R parse_primary() {
    // Counted on top of parse_expr, so each level of parentheses costs two. In a tag outside all
    // blocks the counter starts at 1, which leaves room for 98 nested pairs: 1 + 2 * 99 = 199,
    // while one more pair would reach 201.
    if (++depth_ > kMaxDepth) return fail("expression nesting too deep");
    const Token& t = peek();
    ExprPtr out;
    switch (t.type) {
      case Tok::String:
      case Tok::Int:
      case Tok::Float: {
        auto e = make(Expr::Op::Literal, t.line);
        std::const_pointer_cast<Expr>(e)->literal = t.value;
        next();
        out = e;
        break;
      }
      case Tok::Name: {
        // A new Expr is a literal of height 1 by default, so the constants below set just their
        // value; other names switch the op to a variable.
        auto e = std::make_shared<Expr>();
        e->line = t.line;
        if (t.text == "true" || t.text == "True") {
          e->literal = true;
        } else if (t.text == "false" || t.text == "False") {
          e->literal = false;
        } else if (t.text == "none" || t.text == "None") {
          e->literal = nullptr;
        } else {
          e->op = Expr::Op::Var;
          e->name = t.text;
        }
        next();
        out = e;
        break;
      }
      case Tok::Op:
        if (t.text == "(") {
          next();
          auto v = parse_expr();
          if (!v) return v;
          if (!accept_op(")")) return fail(fmt::format("unexpected {}, expected `)`", describe(peek())));
          out = *v;
        } else if (t.text == "[") {
          int line = next().line;
          std::vector<ExprPtr> items;
          // Accepts an empty list and a trailing comma, in the same way as parse_args.
          while (!is_op("]")) {
            auto v = parse_expr();
            if (!v) return v;
            items.push_back(*v);
            if (!accept_op(",")) break;
          }
          if (!accept_op("]")) return fail(fmt::format("unexpected {}, expected `]`", describe(peek())));
          out = make(Expr::Op::List, line, std::move(items));
        } else {
          return fail(fmt::format("unexpected {}", describe(t)));
        }
        break;
      case Tok::End:
        return fail("unexpected end of input, expected expression");
    }
    --depth_;
    return out;
  }

  std::vector<Piece> pieces_;
  // Index of the piece being parsed; end_tag moves it past block tags, and parse_body past text
  // and output tags.
  std::size_t pos_ = 0;
  const std::vector<Token>* toks_ = nullptr;
  // Position within *toks_. It is reset whenever toks_ is pointed at another tag: to 0 at the
  // start of a tag, to 1 to skip the keyword.
  std::size_t tp_ = 0;
  int depth_ = 0;
};

// ---- evaluation ----

struct RenderError {
  std::string message;
  int line;
};

using Scope = std::vector<std::pair<std::string, Value>>;

// Walks the tree for a single render call. It keeps a reference to the context, which must outlive
// it, and holds the loop variables in scope_. Errors come back as values with the line of the
// failing expression or loop.
class Renderer {
 public:
  Renderer(const Json& context) : context_(context) {}

  // Appends to out as it goes, so out may hold partial text after an error; Template::render then
  // returns the error without it.
  std::expected<void, RenderError> render(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Body:
        for (const auto& c : n.children) {
          if (auto r = render(*c, out); !r) return r;
        }
        return {};
      case Node::Kind::Text:
        out += n.text;
        return {};
      case Node::Kind::Output: {
        auto v = eval(*n.expr);
        if (!v) return std::unexpected(v.error());
        out += to_text(*v);
        return {};
      }
      case Node::Kind::If:
        for (const auto& [cond, body] : n.branches) {
          auto c = eval(*cond);
          if (!c) return std::unexpected(c.error());
          // Returns at the first truthy condition, so later conditions are not evaluated and
          // cannot fail.
          if (truthy(*c)) return render(*body, out);
        }
        if (n.else_body) return render(*n.else_body, out);
        return {};
      case Node::Kind::For:
        return render_for(n, out);
    }
    return {};
  }

 private:
  using V = std::expected<Value, RenderError>;

  static std::unexpected<RenderError> fail(const Expr& e, std::string msg) {
    return std::unexpected(RenderError{std::move(msg), e.line});
  }

  // Copies the elements into a vector first, then renders the body once for each. Maps yield their
  // keys, in the sorted order of the JSON library's default object type, and strings yield
  // characters. Other types, such as numbers and bools, are an error.
  std::expected<void, RenderError> render_for(const Node& n, std::string& out) {
    auto seq = eval(*n.expr);
    if (!seq) return std::unexpected(seq.error());
    std::vector<Json> items;
    // A missing or null member behaves like an empty list, so the else body is rendered instead of
    // an error being raised.
    if (seq->is_undefined() || seq->is_none()) {
      // nothing to iterate
    } else if (seq->is_seq()) {
      items.assign(seq->j->begin(), seq->j->end());
    } else if (seq->is_map()) {
      for (const auto& [k, v] : seq->j->items()) items.emplace_back(k);
    } else if (seq->is_string()) {
      const std::string& s = seq->str();
      for (std::size_t i = 0; i < s.size();) {
        // Limits the length to what is left, so a character cut off at the end of the string is
        // yielded as a fragment.
        std::size_t len = std::min(core::utf8_char_len(static_cast<unsigned char>(s[i])), s.size() - i);
        items.emplace_back(s.substr(i, len));
        i += len;
      }
    } else {
      return std::unexpected(RenderError{fmt::format("{} is not iterable", kind_name(*seq)), n.line});
    }
    if (items.empty()) {
      if (n.else_body) return render(*n.else_body, out);
      return {};
    }
    // Everything above this size belongs to the current loop. Cutting back to it at the start of
    // each pass drops the previous bindings, and outer loops' variables stay below it.
    const std::size_t mark = scope_.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
      scope_.resize(mark);
      if (n.loop_vars.size() == 2) {
        const Json& item = items[i];
        // Two loop variables need two-element arrays. Iterating a map directly gives string keys
        // and fails here; its items() view gives the pairs this expects.
        if (!item.is_array() || item.size() != 2) {
          return std::unexpected(RenderError{"cannot unpack a value that is not a pair", n.line});
        }
        scope_.emplace_back(n.loop_vars[0], Value::of(item[0]));
        scope_.emplace_back(n.loop_vars[1], Value::of(item[1]));
      } else {
        scope_.emplace_back(n.loop_vars[0], Value::of(items[i]));
      }
      // For the first of three items: index 1, index0 0, first true, last false, length 3,
      // revindex 3 and revindex0 2.
      Json loop = {{"index", i + 1}, {"index0", i}, {"first", i == 0}, {"last", i + 1 == items.size()},
                   {"length", items.size()}, {"revindex", items.size() - i}, {"revindex0", items.size() - i - 1}};
      // Pushed after the loop variables, and lookup searches from the back, so a loop variable
      // that is itself named loop is hidden by this object.
      scope_.emplace_back("loop", Value::of(std::move(loop)));
      if (auto r = render(*n.body, out); !r) {
        scope_.resize(mark);
        return r;
      }
    }
    scope_.resize(mark);
    return {};
  }

  // Searches the scope from the innermost binding outwards and the context last, so loop variables
  // hide context members of the same name. An unknown name gives undefined, not an error.
  Value lookup(const std::string& name) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    if (context_.is_object()) {
      auto it = context_.find(name);
      if (it != context_.end()) return Value::of(*it);
    }
    return Value::undefined();
  }

  static Value get_attr(const Value& v, const std::string& key) {
    if (v.is_map()) {
      auto it = v.j->find(key);
      if (it != v.j->end()) return Value::of(*it);
      return Value::undefined();
    }
    // An all-digit key indexes an array, so row.0 is its first element. An index past the end
    // gives undefined, like a missing map member.
    if (v.is_seq() && !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::size_t i = std::stoull(key);
      if (i < v.j->size()) return Value::of((*v.j)[i]);
    }
    return Value::undefined();
  }

  static std::optional<std::int64_t> as_index(const Json& j) {
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::nullopt;
  }

  static std::optional<double> as_double(const Value& v) {
    if (!v.is_number()) return std::nullopt;
    return v.j->get<double>();
  }

  // Tells whether both values fit in int64. An unsigned value above INT64_MAX, such as
  // 9223372036854775808, does not, and callers then fall back to double instead of letting it wrap
  // to a negative number.
  static bool both_int(const Value& a, const Value& b) {
    return a.is_int() && b.is_int() && !(a.j->is_number_unsigned() && a.j->get<std::uint64_t>() > INT64_MAX) &&
           !(b.j->is_number_unsigned() && b.j->get<std::uint64_t>() > INT64_MAX);
  }

  // Tries string and array concatenation first, then exact integer arithmetic, then doubles. A
  // string plus a number is an error; the ~ operator is the one that converts its operands to
  // text.
  V arithmetic(const Expr& e, const Value& a, const Value& b) {
    const Expr::Op op = e.op;
    if (op == Expr::Op::Add && a.is_string() && b.is_string()) return Value::of(a.str() + b.str());
    if (op == Expr::Op::Add && a.is_seq() && b.is_seq()) {
      Json out = *a.j;
      for (const auto& x : *b.j) out.push_back(x);
      return Value::of(std::move(out));
    }
    if (!a.is_number() || !b.is_number()) {
      // Indexed by the distance from Op::Add, so the order has to follow Add, Sub, Mul, Div,
      // FloorDiv, Mod in Expr::Op.
      static const char* names[] = {"+", "-", "*", "/", "//", "%"};
      int idx = static_cast<int>(op) - static_cast<int>(Expr::Op::Add);
      return fail(e, fmt::format("tried to use {} operator on unsupported types {} and {}", names[idx], kind_name(a), kind_name(b)));
    }
    // Plain division skips the integer path and yields a float even when it divides evenly: 4 / 2
    // gives 2.0.
    if (both_int(a, b) && op != Expr::Op::Div) {
      std::int64_t x = a.j->get<std::int64_t>(), y = b.j->get<std::int64_t>(), r = 0;
      bool overflow = false;
      switch (op) {
        case Expr::Op::Add: overflow = __builtin_add_overflow(x, y, &r); break;
        case Expr::Op::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
        case Expr::Op::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
        case Expr::Op::FloorDiv:
        case Expr::Op::Mod:
          if (y == 0) return fail(e, "division by zero");
          // Caught before dividing, since in C++ both / and % are undefined for this pair of
          // operands.
          if (x == INT64_MIN && y == -1) {
            overflow = true;
            break;
          }
          if (op == Expr::Op::FloorDiv) {
            r = x / y;
            // C++ truncates towards zero, while // rounds down. For -7 // 2 the quotient is -3
            // with remainder -1; the signs differ, so the result becomes -4.
            if ((x % y != 0) && ((x < 0) != (y < 0))) --r;
          } else {
            r = x % y;
            // Gives the remainder the sign of the divisor: -7 % 2 starts as -1 and becomes 1, and
            // 7 % -2 starts as 1 and becomes -1. Together with // this keeps x == y * (x // y) + x
            // % y.
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
          }
          break;
        default: break;
      }
      if (overflow) return fail(e, "integer overflow");
      return Value::of(r);
    }
    double x = *as_double(a), y = *as_double(b);
    switch (op) {
      case Expr::Op::Add: return Value::of(x + y);
      case Expr::Op::Sub: return Value::of(x - y);
      case Expr::Op::Mul: return Value::of(x * y);
      case Expr::Op::Div:
        if (y == 0) return fail(e, "division by zero");
        return Value::of(x / y);
      case Expr::Op::FloorDiv:
        if (y == 0) return fail(e, "division by zero");
        return Value::of(std::floor(x / y));
      case Expr::Op::Mod:
        if (y == 0) return fail(e, "division by zero");
        return Value::of(x - y * std::floor(x / y));
      default: return Value::undefined();
    }
  }

  // Undefined equals only undefined, not none. Numbers compare by value across integer and float,
  // so 1 == 1.0 holds; integers within int64 are compared exactly, because a double cannot
  // represent all of them.
  static bool equal(const Value& a, const Value& b) {
    if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
    if (a.is_number() && b.is_number()) {
      if (both_int(a, b)) return a.j->get<std::int64_t>() == b.j->get<std::int64_t>();
      return a.j->get<double>() == b.j->get<double>();
    }
    return *a.j == *b.j;
  }

  V compare(const Expr& e, const Value& a, const Value& b) {
    int c = 0;
    if (a.is_number() && b.is_number()) {
      if (both_int(a, b)) {
        auto x = a.j->get<std::int64_t>(), y = b.j->get<std::int64_t>();
        c = x < y ? -1 : x > y ? 1 : 0;
      } else {
        double x = a.j->get<double>(), y = b.j->get<double>();
        c = x < y ? -1 : x > y ? 1 : 0;
      }
    } else if (a.is_string() && b.is_string()) {
      // Orders strings byte by byte, so upper-case ASCII letters sort before lower-case ones.
      c = a.str().compare(b.str());
    } else {
      return fail(e, fmt::format("tried to compare {} and {}", kind_name(a), kind_name(b)));
    }
    switch (e.op) {
      case Expr::Op::Lt: return Value::of(c < 0);
      case Expr::Op::Le: return Value::of(c <= 0);
      case Expr::Op::Gt: return Value::of(c > 0);
      default: return Value::of(c >= 0);
    }
  }

  // Substring search for strings, an element comparison through equal() for arrays, and a key
  // lookup for maps. An undefined container holds nothing and gives false, while none or a number
  // there is an error.
  V contains(const Expr& e, const Value& needle, const Value& hay) {
    if (hay.is_string()) {
      if (!needle.is_string()) return fail(e, fmt::format("cannot look for {} in a string", kind_name(needle)));
      return Value::of(hay.str().find(needle.str()) != std::string::npos);
    }
    if (hay.is_seq()) {
      for (const auto& x : *hay.j) {
        if (equal(needle, Value::of(x))) return Value::of(true);
      }
      return Value::of(false);
    }
    if (hay.is_map()) {
      if (!needle.is_string()) return Value::of(false);
      return Value::of(hay.j->contains(needle.str()));
    }
    if (hay.is_undefined()) return Value::of(false);
    return fail(e, fmt::format("cannot look for a value in {}", kind_name(hay)));
  }

 public:
  // The first switch handles operators that have their own operand rules or must not evaluate
  // every child. Whatever falls out of it is a binary operator with exactly two kids, so a new op
  // with fewer must be handled there.
  V eval(const Expr& e) {
    using Op = Expr::Op;
    switch (e.op) {
      case Op::Literal: return Value::of(e.literal);
      case Op::Var:
        if (e.name == "\x01undefined") return Value::undefined();
        return lookup(e.name);
      case Op::Attr: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        return get_attr(*v, e.name);
      }
      case Op::Index: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        auto k = eval(*e.kids[1]);
        if (!k) return k;
        if (v->is_map() && k->is_string()) return get_attr(*v, k->str());
        if ((v->is_seq() || v->is_string()) && k->is_int()) {
          auto i = as_index(*k->j);
          if (!i) return Value::undefined();
          if (v->is_seq()) {
            std::int64_t n = static_cast<std::int64_t>(v->j->size());
            // Negative indexes count from the end: with three elements, -1 becomes 3 - 1 = 2, and
            // -4 becomes -1, which is out of range and gives undefined.
            std::int64_t at = *i < 0 ? n + *i : *i;
            if (at < 0 || at >= n) return Value::undefined();
            return Value::of((*v->j)[static_cast<std::size_t>(at)]);
          }
          // Strings are indexed by character and not by byte, which requires splitting the string
          // first; the cost grows with its whole length, whatever the index.
          std::vector<std::string> chars;
          const std::string& s = v->str();
          for (std::size_t p = 0; p < s.size();) {
            std::size_t len = std::min(core::utf8_char_len(static_cast<unsigned char>(s[p])), s.size() - p);
            chars.push_back(s.substr(p, len));
            p += len;
          }
          std::int64_t n = static_cast<std::int64_t>(chars.size());
          std::int64_t at = *i < 0 ? n + *i : *i;
          if (at < 0 || at >= n) return Value::undefined();
          return Value::of(chars[static_cast<std::size_t>(at)]);
        }
        return Value::undefined();
      }
      case Op::List: {
        Json arr = Json::array();
        for (const auto& k : e.kids) {
          auto v = eval(*k);
          if (!v) return v;
          // A JSON array cannot hold undefined, so such an element becomes null and is afterwards
          // seen as none.
          arr.push_back(v->j ? *v->j : Json(nullptr));
        }
        return Value::of(std::move(arr));
      }
      case Op::Call: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        return map_view(e, *v, e.name);
      }
      case Op::Filter: return apply_filter(e);
      case Op::Test: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        bool r = false;
        if (e.name == "defined") r = !v->is_undefined();
        else if (e.name == "undefined") r = v->is_undefined();
        else if (e.name == "none") r = v->is_none();
        else if (e.name == "string") r = v->is_string();
        else if (e.name == "number") r = v->is_number();
        else if (e.name == "mapping") r = v->is_map();
        else if (e.name == "sequence") r = v->is_seq() || v->is_string();
        else if (e.name == "true") r = v->j && v->j->is_boolean() && v->j->get<bool>();
        else if (e.name == "false") r = v->j && v->j->is_boolean() && !v->j->get<bool>();
        return Value::of(e.negated ? !r : r);
      }
      case Op::Not: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        return Value::of(!truthy(*v));
      }
      case Op::Neg:
      case Op::Pos: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        if (!v->is_number()) return fail(e, fmt::format("tried to negate {}", kind_name(*v)));
        if (e.op == Op::Pos) return v;
        // Passing the same value twice asks whether it alone fits in int64; a larger unsigned
        // value is negated as a double.
        if (both_int(*v, *v)) {
          auto x = v->j->get<std::int64_t>();
          if (x == INT64_MIN) return fail(e, "integer overflow");
          return Value::of(-x);
        }
        return Value::of(-v->j->get<double>());
      }
      case Op::And:
      case Op::Or: {
        auto l = eval(*e.kids[0]);
        if (!l) return l;
        // Returns the left operand itself when it settles the result: a falsy one for and, a
        // truthy one for or. The right side is then not evaluated. The outcome is a value and not
        // a bool, so title or "untitled" yields a text.
        if ((e.op == Op::And) != truthy(*l)) return l;
        return eval(*e.kids[1]);
      }
      case Op::Cond: {
        auto c = eval(*e.kids[1]);
        if (!c) return c;
        // Evaluates just the chosen side, so an error in the other one does not surface.
        return eval(*e.kids[truthy(*c) ? 0 : 2]);
      }
      default: break;
    }
    auto a = eval(*e.kids[0]);
    if (!a) return a;
    auto b = eval(*e.kids[1]);
    if (!b) return b;
    switch (e.op) {
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
      case Op::FloorDiv:
      case Op::Mod: return arithmetic(e, *a, *b);
      case Op::Concat: return Value::of(to_text(*a) + to_text(*b));
      case Op::Eq: return Value::of(equal(*a, *b));
      case Op::Ne: return Value::of(!equal(*a, *b));
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: return compare(e, *a, *b);
      case Op::In: return contains(e, *a, *b);
      case Op::NotIn: {
        auto r = contains(e, *a, *b);
        if (!r) return r;
        return Value::of(!r->j->get<bool>());
      }
      default: return Value::undefined();
    }
  }

 private:
  // Shared by the methods and the filters of the same names. The result is a new array in the
  // object's iteration order; items gives two-element arrays, the shape a loop with two variables
  // unpacks.
  V map_view(const Expr& e, const Value& v, const std::string& which) {
    if (!v.is_map()) return fail(e, fmt::format("{} of {} is not supported", which, kind_name(v)));
    Json out = Json::array();
    for (const auto& [k, x] : v.j->items()) {
      if (which == "items") out.push_back(Json::array({k, x}));
      else if (which == "keys") out.push_back(k);
      else out.push_back(x);
    }
    return Value::of(std::move(out));
  }

  // Evaluates the input and the positional arguments, refuses unexpected keyword names, then runs
  // the branch for the filter's name. Each branch checks its own argument count, so argument
  // errors appear at render time and not when compiling.
  V apply_filter(const Expr& e) {
    const FilterCall& f = e.filter;
    auto in = eval(*e.kids[0]);
    if (!in) return in;
    std::vector<Value> args;
    for (const auto& a : f.args) {
      auto v = eval(*a);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    auto kwarg = [&](std::string_view name) -> std::optional<Value> {
      for (const auto& [k, x] : f.kwargs) {
        if (k == name) {
          auto v = eval(*x);
          if (!v) return std::nullopt;
          return *v;
        }
      }
      return std::nullopt;
    };
    // Only tojson takes indent and only default takes boolean. Checking first means that a
    // misspelled keyword fails loudly and is not ignored.
    for (const auto& [k, x] : f.kwargs) {
      if (!(f.name == "tojson" && k == "indent") && !((f.name == "default" || f.name == "d") && k == "boolean")) {
        return fail(e, fmt::format("filter {} got an unexpected keyword argument {}", f.name, k));
      }
    }
    auto arity = [&](std::size_t lo, std::size_t hi) -> std::optional<std::unexpected<RenderError>> {
      if (args.size() < lo) return fail(e, fmt::format("missing argument of filter {}", f.name));
      if (args.size() > hi) return fail(e, fmt::format("too many arguments to filter {}", f.name));
      return std::nullopt;
    };
    const Value& v = *in;
    const std::string& n = f.name;
    auto need_string = [&]() -> std::optional<std::unexpected<RenderError>> {
      if (!v.is_string()) return fail(e, fmt::format("filter {} needs a string, got {}", n, kind_name(v)));
      return std::nullopt;
    };
    if (n == "default" || n == "d") {
      if (auto r = arity(0, 2)) return *r;
      bool boolean = args.size() > 1 && truthy(args[1]);
      if (auto b = kwarg("boolean")) boolean = truthy(*b);
      // By default only undefined is replaced: an empty string with default("x") stays empty. With
      // the boolean flag set, every falsy value is replaced, so the same input gives "x".
      bool use_default = v.is_undefined() || (boolean && !truthy(v));
      if (!use_default) return v;
      return args.empty() ? Value::of(std::string()) : args[0];
    }
    if (n == "tojson") {
      if (auto r = arity(0, 1)) return *r;
      int indent = -1;
      // A positional indent takes precedence over the keyword; none or undefined leaves the output
      // compact.
      std::optional<Value> ind = args.empty() ? kwarg("indent") : std::optional<Value>(args[0]);
      if (ind && !ind->is_none() && !ind->is_undefined()) {
        // The bounds also make the narrowing to int below lossless and limit how much whitespace a
        // template can ask for.
        if (!ind->is_int() || ind->j->get<std::int64_t>() < 0 || ind->j->get<std::int64_t>() > 64) {
          return fail(e, "tojson indent must be a small non-negative integer");
        }
        indent = static_cast<int>(ind->j->get<std::int64_t>());
      }
      return Value::of(html_safe_json(v.j ? *v.j : Json(nullptr), indent));
    }
    if (n == "string") {
      if (auto r = arity(0, 0)) return *r;
      return Value::of(to_text(v));
    }
    if (n == "upper" || n == "lower" || n == "capitalize" || n == "title" || n == "trim") {
      if (auto r = arity(0, n == "trim" ? 1 : 0)) return *r;
      if (auto r = need_string()) return *r;
      std::string s = v.str();
      if (n == "trim") {
        // The argument is a set of characters, not a prefix: "xyaxy"|trim("xy") gives "a".
        std::string chars = args.empty() ? std::string(" \t\n\r\f\v") : to_text(args[0]);
        auto b = s.find_first_not_of(chars);
        if (b == std::string::npos) return Value::of(std::string());
        auto end = s.find_last_not_of(chars);
        return Value::of(s.substr(b, end - b + 1));
      }
      // Case changes affect ASCII letters only; bytes of other characters pass through. For title,
      // letters, digits and underscores continue a word, so "foo-bar" becomes "Foo-Bar" and
      // "snake_case" becomes "Snake_case".
      bool word_start = true;
      for (std::size_t i = 0; i < s.size(); ++i) {
        char& c = s[i];
        bool lower_it = n == "lower" || (n == "capitalize" && i > 0) || (n == "title" && !word_start);
        bool upper_it = n == "upper" || (n == "capitalize" && i == 0) || (n == "title" && word_start);
        if (upper_it && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (lower_it && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        word_start = !is_name_char(c) || (c >= '0' && c <= '9' && false);
      }
      return Value::of(std::move(s));
    }
    if (n == "length" || n == "count") {
      if (auto r = arity(0, 0)) return *r;
      // Strings are measured in characters, not bytes, which matches how indexing and loops see
      // them.
      if (v.is_string()) return Value::of(static_cast<std::uint64_t>(char_count(v.str())));
      if (v.is_seq() || v.is_map()) return Value::of(static_cast<std::uint64_t>(v.j->size()));
      return fail(e, fmt::format("cannot take the length of {}", kind_name(v)));
    }
    if (n == "join") {
      if (auto r = arity(0, 1)) return *r;
      if (!v.is_seq()) return fail(e, fmt::format("cannot join {}", kind_name(v)));
      std::string sep = args.empty() ? std::string() : to_text(args[0]);
      std::string out;
      bool first = true;
      for (const auto& x : *v.j) {
        if (!first) out += sep;
        first = false;
        out += to_text(Value::of(x));
      }
      return Value::of(std::move(out));
    }
    if (n == "replace") {
      if (auto r = arity(2, 3)) return *r;
      if (auto r = need_string()) return *r;
      std::string from = to_text(args[0]), to = to_text(args[1]), s = v.str(), out;
      // Any negative limit means no limit, and 0 replaces nothing. With "a-b-c"|replace("-", "+",
      // 1) the result is "a+b-c".
      std::int64_t limit = -1;
      if (args.size() == 3) {
        if (!args[2].is_int()) return fail(e, "replace count must be an integer");
        limit = args[2].j->get<std::int64_t>();
      }
      // An empty search text would match at the same position again and again without advancing,
      // so the input is returned unchanged.
      if (from.empty()) return Value::of(s);
      std::size_t pos = 0;
      for (std::int64_t done = 0; limit < 0 || done < limit; ++done) {
        std::size_t at = s.find(from, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos);
        out += to;
        // Continues behind the match in the source string, so inserted text is not searched again
        // and replacing "a" with "aa" comes to an end.
        pos = at + from.size();
      }
      out.append(s, pos, std::string::npos);
      return Value::of(std::move(out));
    }
    if (n == "int" || n == "float") {
      if (auto r = arity(0, 1)) return *r;
      Value fallback = args.empty() ? Value::of(n == "int" ? Json(0) : Json(0.0)) : args[0];
      if (v.is_number()) {
        if (n == "float") return Value::of(v.j->get<double>());
        if (v.is_int()) return v;
        double d = v.j->get<double>();
        // The limit lies just below 2^63, about 9.223e18, beyond which converting a double to
        // int64 is undefined. Values that pass are truncated towards zero, so -2.7 becomes -2.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback;
        return Value::of(static_cast<std::int64_t>(d));
      }
      if (v.j && v.j->is_boolean()) return Value::of(v.j->get<bool>() ? 1 : 0);
      if (v.is_string()) {
        std::string s = v.str();
        // Trimmed by hand because the conversions below skip leading whitespace but not trailing,
        // and the whole text must be consumed for the conversion to count.
        auto b = s.find_first_not_of(" \t\n\r");
        auto end = s.find_last_not_of(" \t\n\r");
        if (b == std::string::npos) return fallback;
        s = s.substr(b, end - b + 1);
        errno = 0;
        char* stop = nullptr;
        if (n == "int") {
          long long x = std::strtoll(s.c_str(), &stop, 10);
          if (errno == 0 && stop && *stop == '\0') return Value::of(static_cast<std::int64_t>(x));
          // Second attempt for texts that are not plain integers: "3.9" stops strtoll at the dot,
          // is read as 3.9 and gives 3. Text such as "12abc" fails both attempts and gives the
          // fallback.
          errno = 0;
          double d = std::strtod(s.c_str(), &stop);
          if (errno == 0 && stop && *stop == '\0' && std::isfinite(d) && std::fabs(d) < 9.2e18) {
            return Value::of(static_cast<std::int64_t>(d));
          }
          return fallback;
        }
        double d = std::strtod(s.c_str(), &stop);
        if (errno == 0 && stop && *stop == '\0') return Value::of(d);
        return fallback;
      }
      return fallback;
    }
    if (n == "first" || n == "last") {
      if (auto r = arity(0, 0)) return *r;
      if (v.is_seq()) {
        // Undefined and not an error, so an empty list can be followed by the default filter.
        if (v.j->empty()) return Value::undefined();
        return Value::of(n == "first" ? v.j->front() : v.j->back());
      }
      if (v.is_string()) {
        const std::string& s = v.str();
        if (s.empty()) return Value::undefined();
        if (n == "first") return Value::of(s.substr(0, std::min(core::utf8_char_len(static_cast<unsigned char>(s[0])), s.size())));
        // Walks back over UTF-8 continuation bytes, whose top two bits are 10, to the lead byte of
        // the last character. For the bytes 61 C3 A9 it starts at A9, steps to C3 and returns
        // those two bytes.
        std::size_t p = s.size() - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        return Value::of(s.substr(p));
      }
      return fail(e, fmt::format("cannot take the {} item of {}", n, kind_name(v)));
    }
    if (n == "abs") {
      if (auto r = arity(0, 0)) return *r;
      if (!v.is_number()) return fail(e, fmt::format("cannot take the absolute value of {}", kind_name(v)));
      if (both_int(v, v)) {
        auto x = v.j->get<std::int64_t>();
        if (x == INT64_MIN) return fail(e, "integer overflow");
        return Value::of(x < 0 ? -x : x);
      }
      // Reached by unsigned values above INT64_MAX, which are already positive; returning them as
      // they are avoids the loss of precision of a double.
      if (v.j->is_number_unsigned()) return v;
      return Value::of(std::fabs(v.j->get<double>()));
    }
    if (n == "escape" || n == "e") {
      if (auto r = arity(0, 0)) return *r;
      std::string out;
      // Works on the text form one character at a time, so the entities it adds are not escaped
      // again within the same pass. Applying the filter twice does escape twice.
      for (char c : to_text(v)) {
        switch (c) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          case '"': out += "&#34;"; break;
          case '\'': out += "&#39;"; break;
          default: out += c;
        }
      }
      return Value::of(std::move(out));
    }
    if (n == "urlencode") {
      if (auto r = arity(0, 0)) return *r;
      if (v.is_map()) return fail(e, "urlencode of a map is not supported");
      std::string out;
      // The loop variable is unsigned so that bytes above 127 format as two hex digits. Each UTF-8
      // byte is encoded on its own, so a two-byte character becomes two escapes; the slash is left
      // as it is, which keeps paths readable.
      for (unsigned char c : to_text(v)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("%{:02X}", c);
        }
      }
      return Value::of(std::move(out));
    }
    if (n == "items" || n == "keys" || n == "values") {
      if (auto r = arity(0, 0)) return *r;
      return map_view(e, v, n);
    }
    return fail(e, fmt::format("unknown filter {}", n));
  }

  const Json& context_;
  // Used as a stack; a later entry hides an earlier one of the same name.
  Scope scope_;
};

}  // namespace

std::expected<Template, std::string> Template::compile(std::string name, std::string_view source) {
  // A single line feed at the very end is not part of the output.
  if (source.ends_with("\r\n")) {
    // Tested before the lone line feed, since otherwise a carriage return would be left at the end
    // of the output. One line end is removed, so a source ending in two keeps one.
    source.remove_suffix(2);
  } else if (source.ends_with('\n')) {
    source.remove_suffix(1);
  }
  auto pieces = split(source);
  if (!pieces) {
    return std::unexpected(fmt::format(fmt::runtime(kSyntaxErrorFormat), pieces.error().message, name, pieces.error().line));
  }
  Parser parser(std::move(*pieces));
  auto root = parser.parse();
  if (!root) {
    return std::unexpected(fmt::format(fmt::runtime(kSyntaxErrorFormat), root.error().message, name, root.error().line));
  }
  Template t;
  t.name_ = std::move(name);
  t.root_ = *root;
  return t;
}

std::expected<std::string, std::string> Template::render(const Json& context) const {
  std::string out;
  // A new Renderer for each call, so loop variables do not carry over from one render to the next.
  Renderer r(context);
  try {
    if (auto res = r.render(*root_, out); !res) {
      return std::unexpected(fmt::format(fmt::runtime(kRenderErrorFormat), res.error().message, name_, res.error().line));
    }
  } catch (const std::exception& ex) {
    return std::unexpected(fmt::format(fmt::runtime(kRenderErrorFormat), ex.what(), name_, 0));
  }
  return out;
}

std::expected<void, std::string> Environment::add_template(std::string name, std::string_view source) {
  auto t = Template::compile(name, source);
  if (!t) return std::unexpected(t.error());
  // Reached only after a successful compile: a source with a syntax error leaves an earlier
  // template of the same name in place, and a valid one replaces it.
  templates_.insert_or_assign(std::move(name), std::move(*t));
  return {};
}

std::expected<std::string, std::string> Environment::render(std::string_view name, const Json& context) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return std::unexpected(fmt::format(fmt::runtime(kNotFoundFormat), std::string(name)));
  return it->second.render(context);
}

}  // namespace velk::connectors::tmpl
