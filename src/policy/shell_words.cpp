/*
 * Splits one simple command into words, redirections and parenthesised groups, and works out the
 * words that brace expansion makes of one of those words. Splitter walks the text once with a
 * single index that its reading methods share and move forward, taking the extents of quotes and
 * substitutions from shell_unit_at. A word keeps its text as Plain, Quoted and Unknown parts,
 * Unknown being text that only a running shell could supply. BraceExpander works from such parts,
 * so a quoted comma or brace is never taken for syntax. When a limit is passed the expansion gives
 * no result at all, not a partial list.
 */
#include "policy/shell_words.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <utility>

#include "core/utf8.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}
// Digits count here, so a positional parameter is one digit long: in $10 the expansion is $1 and
// the 0 that follows is ordinary text.
bool is_special_param(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-' || is_digit(c);
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Marks the characters of a word that the shell reads unquoted, for the
// brace-expansion test: quoted characters are replaced by a placeholder.
constexpr char kQuotedMark = '\x01';

// Looks for an innermost {...} that holds a comma or "..": {a,b} and {1..3} pass, {abc} does not.
// In {a","b} the quoted comma has become a mark in the shape, so that word does not pass either.
bool has_brace_expansion(std::string_view shape) {
  for (std::size_t open = shape.find('{'); open != std::string_view::npos; open = shape.find('{', open + 1)) {
    std::size_t close = shape.find('}', open + 1);
    if (close == std::string_view::npos) return false;
    std::string_view inner = shape.substr(open + 1, close - open - 1);
    // A nested '{' starts a group of its own; test that one.
    if (inner.find('{') != std::string_view::npos) continue;
    if (inner.find(',') != std::string_view::npos || inner.find("..") != std::string_view::npos) return true;
  }
  return false;
}

// Appends `text` of `kind` to the word's parts, joining it to the last part
// when both are Plain or both Quoted.
void add_part(ShellWord& w, WordPart::Kind kind, std::string_view text) {
  // Empty text never makes a part, so the last part of a word always has a last character;
  // extglob_opens relies on this when it calls back() on the text.
  if (text.empty()) return;
  if (kind != WordPart::Kind::Unknown && !w.parts.empty() && w.parts.back().kind == kind) {
    w.parts.back().text.append(text);
    return;
  }
  w.parts.push_back({kind, std::string(text)});
}

// The first operator that matches wins, so a longer one must stand before its own prefixes. With
// "<" ahead of "<<<", a here-string would be read as a plain input redirection followed by more
// operators.
constexpr std::array<std::string_view, 12> kRedirectOps = {"&>>", "&>", "<<<", "<<-", "<<", "<>",
                                                          "<&",  "<",  ">>",  ">|",  ">&", ">"};

// One object serves one command: run() moves the result out at its end. Every branch of its loop
// must move i_ forward, or the loop would not finish.
class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  SimpleCommand run() {
    while (true) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == '(') {
        const auto [end, closed] = shell_unit_at(s_, i_);
        // An open group has no closing character to leave out. For "(a; b)" the unit ends at 6 and
        // the body at 5, which gives the group "a; b"; for "(a; b" both are 5 and the text is the
        // same, but the command is marked malformed.
        std::size_t body_end = closed ? end - 1 : end;
        out_.groups.emplace_back(s_.substr(i_ + 1, body_end - i_ - 1));
        if (!closed) out_.malformed = true;
        i_ = end;
        continue;
      }
      if (c == ')') {
        out_.malformed = true;
        ++i_;
        continue;
      }
      if (redirect_op_at(i_).empty()) {
        ShellWord w = read_word();
        std::string_view op = redirect_op_at(i_);
        // A descriptor must touch its operator. In "2>log" the word stops right at ">" and becomes
        // the descriptor; in "2 >log" it stops at the blank, no operator stands there, and "2"
        // remains an argument.
        if (!op.empty() && is_fd_word(w)) {
          redirection(std::move(w.raw));
        } else if (!w.raw.empty()) {
          out_.words.push_back(std::move(w));
        } else {
          ++i_;  // a character no word can hold; never loop on it
        }
      } else {
        redirection({});
      }
    }
    return std::move(out_);
  }

 private:
  // Tests the raw text, quotes included, so '2'>log has an argument 2 and not a descriptor.
  // Accepted are digits alone, or a name in braces as in {fd}>log; the length test keeps {} out.
  static bool is_fd_word(const ShellWord& w) {
    if (w.raw.empty()) return false;
    bool digits = true;
    for (char c : w.raw) digits = digits && is_digit(c);
    if (digits) return true;
    if (w.raw.size() >= 3 && w.raw.front() == '{' && w.raw.back() == '}') {
      for (std::size_t k = 1; k + 1 < w.raw.size(); ++k) {
        if (!is_name_char(w.raw[k])) return false;
      }
      return true;
    }
    return false;
  }

  std::string_view redirect_op_at(std::size_t at) const {
    if (at >= s_.size()) return {};
    char c = s_[at];
    if (c != '<' && c != '>' && c != '&') return {};
    // <( and >( are process substitutions, read as words.
    if ((c == '<' || c == '>') && at + 1 < s_.size() && s_[at + 1] == '(') return {};
    for (std::string_view op : kRedirectOps) {
      if (s_.substr(at).starts_with(op)) return op;
    }
    return {};
  }

  // Blanks, line continuations and line breaks; after a line break the
  // bodies of pending here-documents are skipped.
  void skip_blanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_blank(c) || c == '\r') {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else if (c == '\n') {
        // The index must be past the line break before the bodies are skipped, since a
        // here-document body starts on the next line. Without that skip its lines would be read as
        // arguments of the command.
        ++i_;
        skip_heredoc_bodies();
      } else {
        return;
      }
    }
  }

  void skip_heredoc_bodies() {
    // Bodies follow one another in the order their operators were written, so each delimiter
    // resumes where the last one stopped. A body whose delimiter line is missing takes the
    // remaining text.
    for (const auto& [delimiter, strip_tabs] : heredocs_) {
      while (i_ < s_.size()) {
        std::size_t nl = s_.find('\n', i_);
        std::size_t end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view line = s_.substr(i_, end - i_);
        if (strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        if (line == delimiter) break;
      }
    }
    heredocs_.clear();
  }

  // Expects i_ at an operator, with `fd` holding the descriptor already read before it, or empty
  // when none was written.
  void redirection(std::string fd) {
    std::string_view op = redirect_op_at(i_);
    i_ += op.size();
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    ShellRedirection r{std::move(fd), std::string(op), {}};
    // The target may not start on the next line or with another operator; it then stays empty and
    // the command is malformed.
    if (i_ < s_.size() && redirect_op_at(i_).empty() && s_[i_] != '\n') r.target = read_word();
    // The raw text decides, not the decoded one: a target written as '' decodes to nothing but is
    // still a target.
    if (r.target.raw.empty()) out_.malformed = true;
    // The delimiter is stored with its quotes removed, so <<'EOF' ends at a line EOF. This has to
    // come before the move of `r` below, which takes the target's text away.
    if (op == "<<" || op == "<<-") heredocs_.emplace_back(r.target.text, op == "<<-");
    out_.redirections.push_back(std::move(r));
  }

  // Copies the raw text [from, to) into the word as an expansion.
  void take_expansion(ShellWord& w, std::string& shape, std::size_t to) {
    std::string_view part = s_.substr(i_, to - i_);
    w.text.append(part);
    // One mark for each character, so that braces or commas inside an expansion, such as those of
    // ${x}, do not look like brace syntax of the word.
    shape.append(part.size(), kQuotedMark);
    add_part(w, WordPart::Kind::Unknown, part);
    w.expands = true;
    i_ = to;
  }

  // At a '$' outside single quotes: an expansion, $'...', $"...", or a plain '$'.
  void dollar(ShellWord& w, std::string& shape, bool in_double) {
    char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (next == '(') {
      take_expansion(w, shape, end_of_shell_unit(s_, i_));
    } else if (next == '{') {
      const ShellUnit unit = shell_unit_at(s_, i_);
      if (!unit.closed) out_.malformed = true;
      take_expansion(w, shape, unit.end);
    } else if (is_name_char(next) && !is_digit(next)) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      take_expansion(w, shape, j);
    } else if (is_special_param(next)) {
      take_expansion(w, shape, i_ + 2);
    } else if (next == '\'' && !in_double) {
      ansi_quoted(w, shape);
    } else if (next == '"' && !in_double) {
      // Only the "$" is stepped over; read_word then meets the double quote and reads the string
      // itself.
      ++i_;  // $"..." reads like "..."
    } else {
      // A "$" that starts nothing is literal text. Within double quotes that includes "$" before
      // either kind of quote, as in "cost$", where the next character closes the string.
      w.text.push_back('$');
      shape.push_back(in_double ? kQuotedMark : '$');
      add_part(w, in_double ? WordPart::Kind::Quoted : WordPart::Kind::Plain, "$");
      ++i_;
    }
  }

  void backquoted(ShellWord& w, std::string& shape) {
    const ShellUnit unit = shell_unit_at(s_, i_);
    if (!unit.closed) out_.malformed = true;
    take_expansion(w, shape, unit.end);
  }

  // The end of the quoted unit at i_ and of its contents.
  std::pair<std::size_t, std::size_t> quoted_extent() {
    const ShellUnit unit = shell_unit_at(s_, i_);
    if (!unit.closed) out_.malformed = true;
    return {unit.end, unit.closed ? unit.end - 1 : unit.end};
  }

  // $'...' with the escapes the shell decodes in it.
  void ansi_quoted(ShellWord& w, std::string& shape) {
    w.quoted = true;
    // The extent is taken while i_ still points at the "$", because the unit scanner has to see
    // the whole $' opening to honour backslash escapes when it looks for the end.
    const auto [end, content_end] = quoted_extent();
    i_ += 2;
    // The word may already hold text, as in ab$'\n'. Remembering the length lets the end of this
    // method add just the decoded characters to the shape and the parts.
    std::size_t before = w.text.size();
    while (i_ < content_end) {
      char c = s_[i_];
      if (c != '\\' || i_ + 1 >= content_end) {
        w.text.push_back(c);
        ++i_;
        continue;
      }
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'a': w.text.push_back('\a'); break;
        case 'b': w.text.push_back('\b'); break;
        case 'e': case 'E': w.text.push_back('\x1b'); break;
        case 'f': w.text.push_back('\f'); break;
        case 'n': w.text.push_back('\n'); break;
        case 'r': w.text.push_back('\r'); break;
        case 't': w.text.push_back('\t'); break;
        case 'v': w.text.push_back('\v'); break;
        case 'c':
          // Keeps the low five bits, so \cA gives byte 1: 0x41 & 0x1f.
          if (i_ < s_.size()) w.text.push_back(static_cast<char>(s_[i_++] & 0x1f));
          break;
        case 'x': {
          // Takes at most two digits: \x414 gives "A" and then a literal 4. With no digit at all
          // the backslash and the x stay as text.
          int v = 0, n = 0;
          while (n < 2 && i_ < s_.size() && hex_value(s_[i_]) >= 0) v = v * 16 + hex_value(s_[i_++]), ++n;
          if (n == 0) {
            w.text += "\\x";
          } else {
            w.text.push_back(static_cast<char>(v));
          }
          break;
        }
        case 'u': case 'U': {
          std::size_t max = e == 'u' ? 4 : 8;
          // Eight hex digits fill exactly 32 bits, so the value cannot overflow before the range
          // test. Surrogates and values past 0x10FFFF add no text.
          char32_t v = 0;
          std::size_t n = 0;
          while (n < max && i_ < s_.size() && hex_value(s_[i_]) >= 0) v = v * 16 + hex_value(s_[i_++]), ++n;
          if (n == 0) {
            w.text.push_back('\\');
            w.text.push_back(e);
          } else if (v < 0x110000 && (v < 0xD800 || v > 0xDFFF)) {
            core::append_utf8(w.text, v);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits, the first already read: \101 is 1*64 + 0*8 + 1 = 65, "A".
            // The mask cuts larger values to a byte, so \777 gives 0xff.
            int v = e - '0', n = 1;
            while (n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7') v = v * 8 + (s_[i_++] - '0'), ++n;
            w.text.push_back(static_cast<char>(v & 0xff));
          } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
            w.text.push_back(e);
          } else {
            w.text.push_back('\\');
            w.text.push_back(e);
          }
      }
    }
    // Leaves the word's index just past the closing quote, whatever the last escape consumed.
    i_ = end;
    shape.append(w.text.size() - before, kQuotedMark);
    add_part(w, WordPart::Kind::Quoted, std::string_view(w.text).substr(before));
  }

  // Contents are added one by one as Quoted text, with expansions kept apart: "a $x b" gives a
  // Quoted, an Unknown and a Quoted part. An empty "" adds no part, but still sets `quoted`.
  void double_quoted(ShellWord& w, std::string& shape) {
    w.quoted = true;
    const auto [end, content_end] = quoted_extent();
    ++i_;
    while (i_ < content_end) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < content_end) {
        char e = s_[i_ + 1];
        if (e == '\n') {
          i_ += 2;
        } else if (e == '$' || e == '`' || e == '"' || e == '\\') {
          w.text.push_back(e);
          shape.push_back(kQuotedMark);
          add_part(w, WordPart::Kind::Quoted, std::string_view(&e, 1));
          i_ += 2;
        } else {
          // Before other characters the backslash is literal and only it is consumed, so "\n"
          // gives two characters, a backslash and an n.
          w.text.push_back('\\');
          shape.push_back(kQuotedMark);
          add_part(w, WordPart::Kind::Quoted, "\\");
          ++i_;
        }
      } else if (c == '$') {
        dollar(w, shape, true);
      } else if (c == '`') {
        backquoted(w, shape);
      } else {
        w.text.push_back(c);
        shape.push_back(kQuotedMark);
        add_part(w, WordPart::Kind::Quoted, std::string_view(&c, 1));
        ++i_;
      }
    }
    i_ = end;
  }

  // After an unquoted @ ! + * or ?, a "(" opens an extglob pattern list,
  // part of the word once the shell's extglob option is set.
  static bool extglob_opens(const ShellWord& w) {
    // The last character must have been read unquoted: @(a|b) opens a pattern list, while \@( does
    // not, since the escaped @ is a Quoted part.
    if (w.parts.empty() || w.parts.back().kind != WordPart::Kind::Plain) return false;
    const char last = w.parts.back().text.back();
    return last == '@' || last == '!' || last == '+' || last == '*' || last == '?';
  }

  // Takes the pattern list "( ... )" into the word as pattern characters.
  // Without extglob the shell refuses the line; its text is kept as a group
  // too, so that whatever reads commands from groups still judges it.
  void extglob_group(ShellWord& w, std::string& shape) {
    const std::size_t end = end_of_shell_unit(s_, i_);
    const std::string_view group = s_.substr(i_, end - i_);
    const bool closed = group.size() >= 2 && group.back() == ')';
    out_.groups.emplace_back(group.substr(1, group.size() - (closed ? 2 : 1)));
    if (!closed) out_.malformed = true;
    w.glob = true;
    w.text.append(group);
    shape.append(group);
    add_part(w, WordPart::Kind::Plain, group);
    i_ = end;
  }

  // Reads from i_ to the first unquoted blank, line break, parenthesis or redirection operator.
  // Pieces that touch form one word, so a'b'"c" is the single word abc.
  ShellWord read_word() {
    ShellWord w;
    std::string shape;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      // This test has to precede the one below, which would end the word at any "(".
      if (c == '(' && extglob_opens(w)) {
        extglob_group(w, shape);
        continue;
      }
      if (is_blank(c) || c == '\n' || c == '\r' || c == '(' || c == ')') break;
      if (!redirect_op_at(i_).empty()) break;
      switch (c) {
        case '\\':
          if (i_ + 1 >= s_.size()) {
            // A backslash at the very end of the text escapes nothing; it stays in the raw text
            // only.
            ++i_;
          } else if (s_[i_ + 1] == '\n') {
            i_ += 2;
          } else {
            w.quoted = true;
            w.text.push_back(s_[i_ + 1]);
            shape.push_back(kQuotedMark);
            add_part(w, WordPart::Kind::Quoted, s_.substr(i_ + 1, 1));
            i_ += 2;
          }
          break;
        case '\'': {
          w.quoted = true;
          const auto [end, content_end] = quoted_extent();
          std::string_view part = s_.substr(i_ + 1, content_end - i_ - 1);
          w.text.append(part);
          shape.append(part.size(), kQuotedMark);
          add_part(w, WordPart::Kind::Quoted, part);
          i_ = end;
          break;
        }
        case '"':
          double_quoted(w, shape);
          break;
        case '$':
          dollar(w, shape, false);
          break;
        case '`':
          backquoted(w, shape);
          break;
        case '<':
        case '>':  // process substitution; a redirection ended the word above
          take_expansion(w, shape, end_of_shell_unit(s_, i_));
          break;
        default:
          if (c == '*' || c == '?' || c == '[') w.glob = true;
          if (c == '{' || c == '}') w.brace = true;
          // A tilde counts only as the first character of the word, and an escaped or quoted one
          // never gets here.
          if (c == '~' && i_ == start) w.tilde = true;
          w.text.push_back(c);
          shape.push_back(c);
          add_part(w, WordPart::Kind::Plain, std::string_view(&c, 1));
          ++i_;
      }
    }
    w.raw = std::string(s_.substr(start, i_ - start));
    // `brace` is set by any unquoted brace; the shape then tells a real expansion from a lone or
    // empty pair such as {}.
    w.brace_expansion = w.brace && has_brace_expansion(shape);
    return w;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  SimpleCommand out_;
  std::vector<std::pair<std::string, bool>> heredocs_;
};

// Accepts "-", "1" and "1-", but not "--", whose remaining character is no digit.
bool is_fd_number_or_close(std::string_view t) {
  if (t == "-") return true;
  if (t.empty()) return false;
  std::size_t n = t.back() == '-' ? t.size() - 1 : t.size();  // 3>&1- moves a descriptor
  if (n == 0) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_digit(t[k])) return false;
  }
  return true;
}

}  // namespace

// The form >& has two meanings: >&2 copies a descriptor, while >&log writes a file. A target with
// an unknown part counts as a file, since its text cannot show which one it will be.
bool ShellRedirection::writes_file() const {
  if (op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "&>" || op == "&>>") return true;
  if (op == ">&") return !(is_fd_number_or_close(target.text) && !target.unknown());
  return false;
}

bool ShellRedirection::feeds_stdin() const {
  bool input = op == "<" || op == "<<" || op == "<<-" || op == "<<<" || op == "<&" || op == "<>";
  return input && (fd.empty() || fd == "0");
}

SimpleCommand split_simple_command(std::string_view segment) { return Splitter(segment).run(); }

namespace {

// Longest text, in bytes over all parts, that a word may have and still be expanded.
constexpr std::size_t kMaxBraceText = 4096;
// What one word's expansion may hold at once, its words and the copies of
// the word it expands; past it the word is not expanded.
constexpr std::size_t kMaxBraceBytes = 1 << 20;

// One character of a Plain or Quoted part, or one whole Unknown part.
struct Cell {
  WordPart::Kind kind;
  std::string_view text;
};
using Cells = std::vector<Cell>;

bool is_plain(const Cell& c, char ch) {
  return c.kind == WordPart::Kind::Plain && c.text.size() == 1 && c.text.front() == ch;
}

// The words of a sequence expression `x..y` or `x..y..step` (numbers, or
// single letters), or none when `inner` is not one; an empty list when they
// would be more than `limit`.
std::optional<std::vector<std::string>> sequence_words(std::string_view inner, std::size_t limit) {
  // Cuts the text at each "..": "1..10..3" gives the pieces 1, 10 and 3.
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t dots = inner.find("..", at);
    pieces.push_back(inner.substr(at, dots == std::string_view::npos ? std::string_view::npos : dots - at));
    if (dots == std::string_view::npos) break;
    at = dots + 2;
  }
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<long long> {
    // At most 18 characters, so each number, and the difference of two of them, fits in a long
    // long.
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::size_t i = t.front() == '-' || t.front() == '+' ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k) {
      if (!is_digit(t[k])) return std::nullopt;
    }
    return std::strtoll(std::string(t).c_str(), nullptr, 10);
  };
  long long step = 1;
  if (pieces.size() == 3) {
    auto st = number(pieces[2]);
    if (!st) return std::nullopt;
    // The sign of the step is dropped, as the direction comes from the two ends; a step of zero
    // counts as one.
    step = *st == 0 ? 1 : (*st < 0 ? -*st : *st);
  }
  auto a = number(pieces[0]), b = number(pieces[1]);
  const bool letters = !a && !b && pieces[0].size() == 1 && pieces[1].size() == 1;
  if (!letters && (!a || !b)) return std::nullopt;
  const long long from = letters ? pieces[0].front() : *a, to = letters ? pieces[1].front() : *b;
  // For {1..10..3} this is 9 / 3 + 1 = 4, the words 1, 4, 7 and 10. The count is compared with the
  // limit before a word is made, so a huge range costs nothing.
  const long long count = (from <= to ? to - from : from - to) / step + 1;
  std::vector<std::string> words;
  if (count > static_cast<long long>(limit)) return words;
  // Numbers written with a leading zero are padded to the wider width.
  auto zero_led = [](std::string_view t) {
    const std::size_t first = !t.empty() && t.front() == '-' ? 1 : 0;
    return t.size() > first + 1 && t[first] == '0';
  };
  // For {01..10} the width is 2 and the words run 01, 02 up to 10. The sign counts towards the
  // width: {-01..1} has width 3 and gives -01, 000 and 001.
  const std::size_t width =
      !letters && (zero_led(pieces[0]) || zero_led(pieces[1])) ? std::max(pieces[0].size(), pieces[1].size()) : 0;
  for (long long v = from, n = 0; n < count; ++n, v += from <= to ? step : -step) {
    if (letters) {
      words.emplace_back(1, static_cast<char>(v));
      continue;
    }
    std::string digits = std::to_string(v < 0 ? -v : v);
    const std::size_t sign = v < 0 ? 1 : 0;
    if (digits.size() + sign < width) digits.insert(0, width - digits.size() - sign, '0');
    words.push_back((v < 0 ? "-" : "") + digits);
  }
  return words;
}

class BraceExpander {
 public:
  explicit BraceExpander(std::size_t limit) : limit_(limit) {}

  // Appends the words of `cells`, left to right; false past the limit.
  bool expand(const Cells& cells) {
    // Finds the first group that is a real expression, puts each alternative in its place and
    // expands the result again. For a{b,c}d{e,f} the first round makes abd{e,f} and acd{e,f}, so
    // the words come out as abde, abdf, acde, acdf.
    for (std::size_t open = 0; open < cells.size(); ++open) {
      if (!is_plain(cells[open], '{')) continue;
      std::vector<std::size_t> commas;
      std::size_t close = cells.size();
      int depth = 0;
      for (std::size_t i = open; i < cells.size(); ++i) {
        if (is_plain(cells[i], '{')) ++depth;
        if (is_plain(cells[i], '}') && --depth == 0) {
          close = i;
          break;
        }
        // Only commas at the group's own level divide it: {a,{b,c}} has the alternatives a and
        // {b,c}, and the inner group is expanded by the recursive call.
        if (is_plain(cells[i], ',') && depth == 1) commas.push_back(i);
      }
      if (close == cells.size()) break;
      std::vector<Cells> alternatives;
      if (!commas.empty()) {
        std::size_t from = open + 1;
        // The closing brace acts as a last comma, so the final alternative is cut like the others.
        // In {a,} that alternative is empty and still makes a word.
        commas.push_back(close);
        for (std::size_t c : commas) {
          alternatives.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(from),
                                    cells.begin() + static_cast<std::ptrdiff_t>(c));
          from = c + 1;
        }
      } else if (auto seq = sequence(cells, open, close)) {
        // An empty list means a valid sequence with more words than the limit, which fails the
        // whole expansion; text that is no sequence gives no list and is left as written.
        if (seq->empty()) return false;
        for (std::string& word : *seq) {
          // A deque keeps its elements in place when it grows at the end. The cells point into
          // these strings, and a vector could move them.
          const std::string& kept = arena_.emplace_back(std::move(word));
          Cells alt;
          for (std::size_t k = 0; k < kept.size(); ++k) alt.push_back({WordPart::Kind::Plain, std::string_view(kept).substr(k, 1)});
          alternatives.push_back(std::move(alt));
        }
      } else {
        continue;  // no expression: the brace is an ordinary character
      }
      // The alternatives and each word being expanded live until this
      // group is done: nested groups hold one copy per level.
      std::size_t held = 0;
      for (const Cells& alt : alternatives) held += alt.size() * sizeof(Cell) + sizeof(Cells);
      const std::size_t rest = open + (cells.size() - close - 1);
      // A failed charge is not paid back, because false ends every level of the recursion and the
      // expander is then dropped.
      if (!charge(held)) return false;
      for (const Cells& alt : alternatives) {
        const std::size_t next_bytes = (rest + alt.size()) * sizeof(Cell);
        if (!charge(next_bytes)) return false;
        Cells next(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(open));
        next.insert(next.end(), alt.begin(), alt.end());
        next.insert(next.end(), cells.begin() + static_cast<std::ptrdiff_t>(close) + 1, cells.end());
        if (!expand(next)) return false;
        // Only the temporary copy is paid back; the words the recursive call produced stay
        // charged, as they are kept until take().
        bytes_ -= next_bytes;
      }
      bytes_ -= held;
      return true;
    }
    // No group is left to expand, so the cells are one finished word. Neighbours of the same kind
    // are joined again as add_part does, and each Unknown part stays on its own.
    std::vector<WordPart> word;
    for (const Cell& c : cells) {
      if (c.kind != WordPart::Kind::Unknown && !word.empty() && word.back().kind == c.kind) {
        word.back().text.append(c.text);
      } else {
        word.push_back({c.kind, std::string(c.text)});
      }
    }
    std::size_t kept = sizeof(word) + word.size() * sizeof(WordPart);
    for (const WordPart& p : word) kept += p.text.size();
    if (!charge(kept)) return false;
    words_.push_back(std::move(word));
    // The word is stored before the test, so exactly `limit_` words still succeed and one more
    // fails.
    return words_.size() <= limit_;
  }

  std::vector<std::vector<WordPart>> take() { return std::move(words_); }

 private:
  // The words of a sequence expression between `open` and `close`, all of
  // whose characters must be unquoted.
  std::optional<std::vector<std::string>> sequence(const Cells& cells, std::size_t open, std::size_t close) const {
    std::string inner;
    for (std::size_t i = open + 1; i < close; ++i) {
      // A quoted or unknown piece rules a sequence out: {1.."3"} and {1..$n} keep their braces as
      // ordinary characters.
      if (cells[i].kind != WordPart::Kind::Plain) return std::nullopt;
      inner.append(cells[i].text);
    }
    return sequence_words(inner, limit_);
  }

  // Counts `n` more bytes held; false once past kMaxBraceBytes.
  bool charge(std::size_t n) {
    bytes_ += n;
    return bytes_ <= kMaxBraceBytes;
  }

  std::size_t limit_;
  std::size_t bytes_ = 0;  // what the words made and the copies being expanded hold
  std::deque<std::string> arena_;  // texts of sequence words, which cells point into
  std::vector<std::vector<WordPart>> words_;
};

}  // namespace

// Gives each resulting word as its own list of parts; a word without a brace expression comes back
// as a single word. There is no result when the text is too long or the words pass `limit` or the
// byte budget, so a caller must tell that case from a list.
std::optional<std::vector<std::vector<WordPart>>> expand_braces(const std::vector<WordPart>& parts,
                                                                std::size_t limit) {
  Cells cells;
  std::size_t bytes = 0;
  for (const WordPart& p : parts) {
    bytes += p.text.size();
    if (p.kind == WordPart::Kind::Unknown) {
      // An expansion stays one cell, so the braces inside ${x} can neither open nor close a group.
      cells.push_back({p.kind, p.text});
      continue;
    }
    for (std::size_t k = 0; k < p.text.size(); ++k) cells.push_back({p.kind, std::string_view(p.text).substr(k, 1)});
  }
  if (bytes > kMaxBraceText) return std::nullopt;
  BraceExpander expander(limit);
  if (!expander.expand(cells)) return std::nullopt;
  return expander.take();
}

}  // namespace velk::policy
