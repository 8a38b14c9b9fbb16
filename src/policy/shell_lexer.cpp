#include "policy/shell_lexer.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace velk::policy {
namespace {

// Units nested deeper than this (substitutions, quotes, groups, expansions
// inside one another) are not followed: the rest of the text is taken as
// one unit left open, so the command is never read with certainty. Each
// level costs the reader a few stack frames, so this also bounds its stack.
constexpr int kMaxNesting = 200;

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '{';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s, bool lines_separate = false) : s_(s), lines_separate_(lines_separate) {}

  LexedCommand run() {
    LexedCommand out;
    std::string cur;
    std::vector<std::string> subs;
    auto end_segment = [&](std::string_view separator) {
      std::string_view t = core::trim_unicode_space(cur);
      if (!t.empty()) out.segments.push_back({std::string(t), std::move(subs), std::string(separator)});
      cur.clear();
      subs.clear();
    };
    // Set right after an unquoted '<' or '>': a '&' there belongs to the
    // redirection (2>&1, <&3), as does one before a '>' (&>file), and a '|'
    // right after '>' (>|file).
    bool after_redirect = false;
    bool after_gt = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if ((c == '&' && (after_redirect || peek(1) == '>')) || (c == '|' && after_gt)) {
        cur.push_back(c);
        ++i_;
        after_redirect = after_gt = false;
        continue;
      }
      after_redirect = after_gt = false;
      if (c == ';' || (c == '\n' && lines_separate_)) {
        end_segment(c == ';' ? ";" : "\n");
        ++i_;
      } else if (c == '&' || c == '|') {
        const bool doubled = peek(1) == c;
        end_segment(s_.substr(i_, doubled ? 2 : 1));
        i_ += doubled ? 2 : 1;
      } else if (c == ')') {
        malformed_ = true;
        cur.push_back(c);
        ++i_;
      } else {
        std::size_t start = i_;
        unit(0, &subs);
        cur.append(s_.substr(start, i_ - start));
        after_redirect = i_ - start == 1 && (c == '<' || c == '>');
        after_gt = after_redirect && c == '>';
      }
    }
    end_segment("");
    out.has_variable = variable_;
    out.malformed = malformed_;
    return out;
  }

  // Consumes the unit at `at` without recording anything.
  ShellUnit skip_unit(std::size_t at) {
    i_ = at;
    malformed_ = false;
    unit(1, nullptr);
    return {i_, !malformed_};
  }

 private:
  using Subs = std::vector<std::string>;

  // Consumes one lexical unit at i_. `level` 0 is the text being judged;
  // deeper levels are inside substitutions, whose texts are read on their own.
  void unit(int level, Subs* subs) {
    if (nesting_ >= kMaxNesting) {
      i_ = s_.size();
      malformed_ = true;
      return;
    }
    ++nesting_;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{nesting_};
    char c = s_[i_];
    switch (c) {
      case '\\':
        i_ = std::min(s_.size(), i_ + 2);
        return;
      case '\'':
        single_quoted();
        return;
      case '"':
        double_quoted(level, subs);
        return;
      case '`':
        backquoted(level, subs);
        return;
      case '$':
        dollar(level, subs);
        return;
      case '<':
      case '>':
        if (peek(1) == '(') {
          substitution(level, subs);
        } else {
          ++i_;
        }
        return;
      case '(':
        ++i_;
        group(level, subs);
        return;
      default:
        ++i_;
    }
  }

  char peek(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void single_quoted() {
    std::size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) {
      malformed_ = true;
      i_ = s_.size();
    } else {
      i_ = close + 1;
    }
  }

  // $'...': backslash escapes inside, a single quote ends it.
  void ansi_quoted() {
    i_ += 2;
    while (i_ < s_.size()) {
      if (s_[i_] == '\\') {
        i_ += 2;
      } else if (s_[i_] == '\'') {
        ++i_;
        return;
      } else {
        ++i_;
      }
    }
    i_ = s_.size();
    malformed_ = true;
  }

  void double_quoted(int level, Subs* subs) {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        i_ = std::min(s_.size(), i_ + 2);
      } else if (c == '$') {
        dollar(level, subs, true);
      } else if (c == '`') {
        backquoted(level, subs);
      } else {
        ++i_;
      }
    }
    malformed_ = true;
  }

  // Inside double quotes "$'" is a '$' and a quote character, no $'...'.
  void dollar(int level, Subs* subs, bool in_double = false) {
    char next = peek(1);
    if (next == '(') {
      substitution(level, subs);
    } else if (next == '\'' && !in_double) {
      ansi_quoted();
    } else if (next == '{') {
      if (level == 0) variable_ = true;
      parameter(level, subs);
    } else {
      if (is_name_start(next) && level == 0) variable_ = true;
      ++i_;  // braces and names are read on as ordinary text
    }
  }

  // At "$(", "<(" or ">(".
  void substitution(int level, Subs* subs) {
    i_ += 2;
    std::size_t start = i_;
    bool closed = group(level + 1, subs);
    std::size_t end = closed ? i_ - 1 : i_;
    if (level == 0 && subs) subs->emplace_back(s_.substr(start, end - start));
  }

  // At "${": units (quotes, substitutions, nested expansions) up to the '}'
  // that closes it; a ';' or '|' inside is no separator.
  void parameter(int level, Subs* subs) {
    i_ += 2;
    while (i_ < s_.size()) {
      if (s_[i_] == '}') {
        ++i_;
        return;
      }
      unit(level, subs);
    }
    malformed_ = true;
  }

  // Reads units up to the ')' that closes the current parenthesis; true when it was found.
  bool group(int level, Subs* subs) {
    while (i_ < s_.size()) {
      if (s_[i_] == ')') {
        ++i_;
        return true;
      }
      unit(level, subs);
    }
    malformed_ = true;
    return false;
  }

  void backquoted(int level, Subs* subs) {
    std::size_t start = i_ + 1;
    std::size_t j = start;
    while (j < s_.size() && s_[j] != '`') j += s_[j] == '\\' ? 2 : 1;
    std::size_t end = std::min(j, s_.size());
    if (j >= s_.size()) {
      malformed_ = true;
      i_ = s_.size();
    } else {
      i_ = j + 1;
    }
    if (level == 0 && subs) subs->emplace_back(s_.substr(start, end - start));
  }

  std::string_view s_;
  bool lines_separate_ = false;
  std::size_t i_ = 0;
  bool variable_ = false;
  bool malformed_ = false;
  int nesting_ = 0;
};

}  // namespace

LexedCommand lex_shell(std::string_view text, bool lines_separate) { return Lexer(text, lines_separate).run(); }

std::size_t end_of_shell_unit(std::string_view text, std::size_t i) { return shell_unit_at(text, i).end; }

ShellUnit shell_unit_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return {text.size(), false};
  return Lexer(text).skip_unit(i);
}

namespace {

// Definitions nested deeper than this (quotes in substitutions in groups ...)
// leave the search without an answer.
constexpr int kMaxDefinitionDepth = 10;

bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_control_char(char c) { return c == ';' || c == '&' || c == '|' || c == '\n'; }

// A word (lexical units glued together) or a control operator.
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  bool control = false;
};

// The inside of the unit [start, end) of `text` when it holds text the shell
// (or a program it starts) may read as commands: quotes, substitutions,
// groups and parameter expansions.
std::optional<std::string_view> unit_inside(std::string_view text, std::size_t start, const ShellUnit& u) {
  const std::string_view unit = text.substr(start, u.end - start);
  std::size_t open = 0;
  if (unit.starts_with("$(") || unit.starts_with("<(") || unit.starts_with(">(") || unit.starts_with("$'") ||
      unit.starts_with("${")) {
    open = 2;
  } else if (unit.size() > 1 && (unit[0] == '(' || unit[0] == '\'' || unit[0] == '"' || unit[0] == '`')) {
    open = 1;
  } else {
    return std::nullopt;
  }
  std::size_t close = u.closed && unit.size() > open ? 1 : 0;
  if (open + close > unit.size()) close = 0;
  return unit.substr(open, unit.size() - open - close);
}

// A "( )" unit: parentheses with nothing but blanks inside.
bool is_empty_parens(std::string_view unit) {
  if (unit.size() < 2 || unit.front() != '(' || unit.back() != ')') return false;
  for (char c : unit.substr(1, unit.size() - 2)) {
    if (!is_line_blank(c) && c != '\n') return false;
  }
  return true;
}

bool opens_other_compound(std::string_view word) {
  for (std::string_view k : {"if", "for", "while", "until", "case", "select", "[[", "(("}) {
    if (word == k) return true;
  }
  return word.starts_with("((");
}

// A word after which the next word is in command position again.
bool keeps_command_position(std::string_view word) {
  for (std::string_view k : {"{", "!", "then", "else", "elif", "do", "time"}) {
    if (word == k) return true;
  }
  return false;
}

class DefinitionReader {
 public:
  DefinitionReader(std::size_t limit, std::vector<ShellFunction>& out) : limit_(limit), out_(out) {}

  // False when the definitions are too many or nest too deep.
  bool read(std::string_view text, int depth) {
    if (depth > kMaxDefinitionDepth) return false;
    std::vector<std::string_view> insides;
    const std::vector<Token> tokens = tokenize(text, insides);
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (tokens[k].control) continue;
      if (!definition_at(text, tokens, k)) return false;
    }
    for (std::string_view inside : insides) {
      if (!read(inside, depth + 1)) return false;
    }
    return true;
  }

 private:
  // Words and control operators of `text`; the insides of its quoted and
  // grouped units are added to `insides`.
  static std::vector<Token> tokenize(std::string_view text, std::vector<std::string_view>& insides) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (is_line_blank(c)) {
        ++i;
      } else if (c == '#' && (i == 0 || is_line_blank(text[i - 1]) || is_control_char(text[i - 1]))) {
        // A comment runs to the end of its line.
        while (i < text.size() && text[i] != '\n') ++i;
      } else if (is_control_char(c)) {
        const std::size_t n = i + 1 < text.size() && text[i + 1] == c && c != '\n' ? 2 : 1;
        tokens.push_back({i, i + n, true});
        i += n;
      } else {
        const std::size_t start = i;
        while (i < text.size() && !is_line_blank(text[i]) && !is_control_char(text[i])) {
          const ShellUnit u = shell_unit_at(text, i);
          const std::size_t end = std::max(u.end, i + 1);
          if (auto inside = unit_inside(text, i, u)) insides.push_back(*inside);
          i = end;
        }
        tokens.push_back({start, i, false});
      }
    }
    return tokens;
  }

  // Notes the definition that starts with the word tokens[k], if one does.
  bool definition_at(std::string_view text, const std::vector<Token>& tokens, std::size_t k) {
    const auto word = [&](std::size_t j) {
      return text.substr(tokens[j].start, tokens[j].end - tokens[j].start);
    };
    const auto is_word = [&](std::size_t j) { return j < tokens.size() && !tokens[j].control; };
    std::size_t name_start = tokens[k].start;
    std::size_t next = k + 1;  // the token after the name (and its parentheses)
    std::size_t rest = std::string_view::npos;  // where the body's opener starts inside a word
    // The name after "function" was read with it.
    if (k > 0 && !tokens[k - 1].control && word(k - 1) == "function") return true;
    const bool keyword = word(k) == "function" && is_word(k + 1);
    if (keyword) {
      name_start = tokens[k + 1].start;
      next = k + 2;
    }
    const Token& named = tokens[keyword ? k + 1 : k];
    std::size_t named_parens = keyword ? k + 1 : k;  // the word holding "()"
    // NAME glued to its "()", and what follows it in the same word.
    std::size_t name_end = named.end;
    bool parens = false;
    for (std::size_t i = named.start; i < named.end;) {
      const ShellUnit u = shell_unit_at(text, i);
      const std::size_t end = std::min(std::max(u.end, i + 1), named.end);
      if (i > named.start && is_empty_parens(text.substr(i, end - i))) {
        name_end = i;
        parens = true;
        if (end < named.end) rest = end;
        break;
      }
      i = end;
    }
    // NAME ( ): the parentheses start the next word, the body's opener may follow in it.
    if (!parens && is_word(next)) {
      const std::size_t at = tokens[next].start;
      const std::size_t end = std::min(std::max(shell_unit_at(text, at).end, at + 1), tokens[next].end);
      if (is_empty_parens(text.substr(at, end - at))) {
        parens = true;
        if (end < tokens[next].end) {
          rest = end;
          named_parens = next;
        } else {
          ++next;
        }
      }
    }
    if (!parens && !keyword) return true;
    const std::string name(text.substr(name_start, name_end - name_start));
    if (name.empty()) return true;
    // The body's opener: in the same word, or the next word (line breaks may come first).
    std::size_t open = rest;
    std::size_t open_token = next;
    if (open == std::string_view::npos) {
      while (open_token < tokens.size() && tokens[open_token].control && word(open_token) == "\n") ++open_token;
      if (!is_word(open_token)) return true;
      open = tokens[open_token].start;
    } else {
      open_token = named_parens;
    }
    const std::string_view opener = text.substr(open, tokens[open_token].end - open);
    std::string_view body;
    if (opener.starts_with("{")) {
      body = brace_body(text, tokens, open_token, open + 1);
    } else if (opener.starts_with("(")) {
      const ShellUnit u = shell_unit_at(text, open);
      body = *unit_inside(text, open, {std::max(u.end, open + 1), u.closed});
    } else if (rest == std::string_view::npos && opens_other_compound(opener)) {
      body = text.substr(open);
    } else {
      return true;
    }
    if (out_.size() >= limit_) return false;
    out_.push_back({name, std::string(body)});
    return true;
  }

  // The inside of the "{" group whose first byte after the brace is at
  // `start` (inside the word tokens[open]): up to the "}" in command
  // position that closes it, or to the end.
  static std::string_view brace_body(std::string_view text, const std::vector<Token>& tokens, std::size_t open,
                                     std::size_t start) {
    int depth = 1;
    // The rest of a glued opener ("{f|f&") is the first word of the body.
    bool command_position = start >= tokens[open].end;
    // Set after the head of a nested definition ("g ()", "function g"),
    // where a "{" opens its body.
    bool after_head = false;
    std::string_view before;
    for (std::size_t j = open + 1; j < tokens.size(); ++j) {
      const Token& t = tokens[j];
      if (t.control) {
        // A line break may stand between a head and its "{".
        command_position = true;
        if (text[t.start] != '\n') after_head = false;
        continue;
      }
      const std::string_view w = text.substr(t.start, t.end - t.start);
      // "{" where a command starts or after a definition's head, or glued to the head ("g(){").
      const bool opens = ((command_position || after_head) && w == "{") ||
                         (w.size() > 1 && w.ends_with("{") && w[w.size() - 2] == ')');
      if (opens) ++depth;
      if (command_position && w.starts_with("}") && --depth == 0) return text.substr(start, t.start - start);
      after_head = !opens && (w.ends_with(")") || before == "function");
      command_position = opens || keeps_command_position(w);
      before = w;
    }
    return text.substr(std::min(start, text.size()));
  }

  std::size_t limit_;
  std::vector<ShellFunction>& out_;
};

}  // namespace

std::optional<std::vector<ShellFunction>> shell_function_definitions(std::string_view text, std::size_t limit) {
  std::vector<ShellFunction> out;
  if (!DefinitionReader(limit, out).read(text, 0)) return std::nullopt;
  return out;
}

}  // namespace velk::policy

namespace velk::policy {

namespace {

bool is_safe_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '-': case '.': case '/': case ':': case '=': case '@': case '%': case '+': case ',':
      return true;
    default:
      return false;
  }
}

std::string single_quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

constexpr std::string_view kArgsPlaceholder = "${args.";

// The frames a template walk can be in. Word-like frames (Top, Paren, Brace,
// Backquote) read their contents as words; Double and DoubleBrace as the
// inside of double quotes.
enum class Frame { Top, Paren, Brace, Backquote, Double, DoubleBrace };

class TemplateRenderer {
 public:
  TemplateRenderer(std::string_view tmpl, const std::map<std::string, std::string>& args) : s_(tmpl), args_(args) {}

  std::string run() {
    out_.reserve(s_.size());
    while (i_ < s_.size()) {
      if (in_double()) {
        double_step();
      } else {
        word_step();
      }
    }
    return std::move(out_);
  }

 private:
  bool in_double() const { return stack_.back() == Frame::Double || stack_.back() == Frame::DoubleBrace; }
  char peek(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void copy(std::size_t n = 1) {
    n = std::min(n, s_.size() - i_);
    out_.append(s_.substr(i_, n));
    i_ += n;
  }
  void pop_if(Frame f) {
    if (stack_.size() > 1 && stack_.back() == f) stack_.pop_back();
  }

  // At a "$": replaces a placeholder of a known argument, copies one of an
  // unknown argument as written. False when no placeholder starts here.
  bool placeholder(ShellPlace place) {
    if (!s_.substr(i_).starts_with(kArgsPlaceholder)) return false;
    const std::size_t close = s_.find('}', i_ + kArgsPlaceholder.size());
    if (close == std::string_view::npos) return false;
    const std::string name(s_.substr(i_ + kArgsPlaceholder.size(), close - i_ - kArgsPlaceholder.size()));
    auto it = args_.find(name);
    if (it == args_.end()) {
      copy(close + 1 - i_);
      return true;
    }
    std::string text = quote_shell_value(it->second, place);
    // Inside backquotes the shell first takes one level of backslashes off
    // "\", "`" and "$": add one per enclosing backquote.
    for (Frame f : stack_) {
      if (f != Frame::Backquote) continue;
      std::string escaped;
      for (char c : text) {
        if (c == '\\' || c == '`' || c == '$') escaped.push_back('\\');
        escaped.push_back(c);
      }
      text = std::move(escaped);
    }
    out_ += text;
    i_ = close + 1;
    word_start_ = false;
    return true;
  }

  // '...' with placeholders inside written for it.
  void single_region() {
    copy();
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] == '$' && placeholder(ShellPlace::SingleQuoted)) continue;
      copy();
    }
    copy();
  }

  // $'...'.
  void ansi_region() {
    copy(2);
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] == '\\') {
        copy(2);
      } else if (s_[i_] == '$' && placeholder(ShellPlace::AnsiQuoted)) {
        continue;
      } else {
        copy();
      }
    }
    copy();
  }

  void comment() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '$' && placeholder(ShellPlace::Comment)) continue;
      copy();
    }
  }

  void word_step() {
    const char c = s_[i_];
    const Frame top = stack_.back();
    switch (c) {
      case '\\':
        copy(2);
        word_start_ = false;
        return;
      case '\'':
        single_region();
        word_start_ = false;
        return;
      case '"':
        copy();
        stack_.push_back(Frame::Double);
        word_start_ = false;
        return;
      case '`':
        copy();
        if (top == Frame::Backquote) {
          stack_.pop_back();
          word_start_ = false;
        } else {
          stack_.push_back(Frame::Backquote);
          word_start_ = true;
        }
        return;
      case '$':
        if (placeholder(ShellPlace::Word)) return;
        word_start_ = false;
        if (peek(1) == '(') {
          copy(2);
          stack_.push_back(Frame::Paren);
          word_start_ = true;
        } else if (peek(1) == '\'') {
          ansi_region();
        } else if (peek(1) == '{') {
          copy(2);
          stack_.push_back(Frame::Brace);
        } else {
          copy();
        }
        return;
      case '(':
        copy();
        stack_.push_back(Frame::Paren);
        word_start_ = true;
        return;
      case ')':
        copy();
        pop_if(Frame::Paren);
        word_start_ = true;
        return;
      case '}':
        copy();
        pop_if(Frame::Brace);
        word_start_ = false;
        return;
      case '#':
        if (word_start_) {
          comment();
        } else {
          copy();
        }
        return;
      case ' ': case '\t': case '\n': case ';': case '&': case '|': case '<': case '>':
        copy();
        word_start_ = true;
        return;
      default:
        copy();
        word_start_ = false;
    }
  }

  void double_step() {
    const char c = s_[i_];
    switch (c) {
      case '\\':
        copy(2);
        return;
      case '"':
        copy();
        pop_if(Frame::Double);
        return;
      case '}':
        copy();
        pop_if(Frame::DoubleBrace);
        return;
      case '`':
        copy();
        stack_.push_back(Frame::Backquote);
        word_start_ = true;
        return;
      case '$':
        if (placeholder(ShellPlace::DoubleQuoted)) return;
        if (peek(1) == '(') {
          copy(2);
          stack_.push_back(Frame::Paren);
          word_start_ = true;
        } else if (peek(1) == '{') {
          copy(2);
          stack_.push_back(Frame::DoubleBrace);
        } else {
          copy();
        }
        return;
      default:
        copy();
    }
  }

  std::string_view s_;
  const std::map<std::string, std::string>& args_;
  std::string out_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_{Frame::Top};
  bool word_start_ = true;
};

}  // namespace

bool is_shell_safe(std::string_view value) {
  if (value.empty() || value.front() == '~') return false;
  return std::all_of(value.begin(), value.end(), is_safe_char);
}

std::string quote_shell_value(std::string_view value, ShellPlace place) {
  switch (place) {
    case ShellPlace::Word:
      return is_shell_safe(value) ? std::string(value) : single_quoted(value);
    case ShellPlace::DoubleQuoted:
      if (value.empty() || is_shell_safe(value)) return std::string(value);
      return "\"" + single_quoted(value) + "\"";
    case ShellPlace::SingleQuoted: {
      std::string out;
      for (char c : value) {
        if (c == '\'') {
          out += "'\\''";
        } else {
          out.push_back(c);
        }
      }
      return out;
    }
    case ShellPlace::AnsiQuoted: {
      std::string out;
      for (char c : value) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
      }
      return out;
    }
    case ShellPlace::Comment: {
      std::string out(value);
      for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      return out;
    }
  }
  return single_quoted(value);
}

std::string render_shell_template(std::string_view tmpl, const std::map<std::string, std::string>& args) {
  return TemplateRenderer(tmpl, args).run();
}

}  // namespace velk::policy
