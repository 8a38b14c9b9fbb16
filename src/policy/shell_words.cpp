#include "policy/shell_words.hpp"

#include <array>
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

constexpr std::array<std::string_view, 12> kRedirectOps = {"&>>", "&>", "<<<", "<<-", "<<", "<>",
                                                          "<&",  "<",  ">>",  ">|",  ">&", ">"};

class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  SimpleCommand run() {
    while (true) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == '(') {
        std::size_t end = end_of_shell_unit(s_, i_);
        bool closed = end <= s_.size() && end > i_ + 1 && s_[end - 1] == ')';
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
        ++i_;
        skip_heredoc_bodies();
      } else {
        return;
      }
    }
  }

  void skip_heredoc_bodies() {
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

  void redirection(std::string fd) {
    std::string_view op = redirect_op_at(i_);
    i_ += op.size();
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    ShellRedirection r{std::move(fd), std::string(op), {}};
    if (i_ < s_.size() && redirect_op_at(i_).empty() && s_[i_] != '\n') r.target = read_word();
    if (r.target.raw.empty()) out_.malformed = true;
    if (op == "<<" || op == "<<-") heredocs_.emplace_back(r.target.text, op == "<<-");
    out_.redirections.push_back(std::move(r));
  }

  // Copies the raw text [from, to) into the word as an expansion.
  void take_expansion(ShellWord& w, std::string& shape, std::size_t to) {
    std::string_view part = s_.substr(i_, to - i_);
    w.text.append(part);
    shape.append(part.size(), kQuotedMark);
    w.expands = true;
    i_ = to;
  }

  // At a '$' outside single quotes: an expansion, $'...', $"...", or a plain '$'.
  void dollar(ShellWord& w, std::string& shape, bool in_double) {
    char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (next == '(') {
      take_expansion(w, shape, end_of_shell_unit(s_, i_));
    } else if (next == '{') {
      std::size_t j = i_ + 2;
      int depth = 1;
      while (j < s_.size() && depth > 0) {
        char c = s_[j];
        if (c == '\\') {
          j += 2;
          continue;
        }
        if (c == '{') ++depth;
        if (c == '}') --depth;
        ++j;
      }
      if (depth > 0) out_.malformed = true;
      take_expansion(w, shape, std::min(j, s_.size()));
    } else if (is_name_char(next) && !is_digit(next)) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      take_expansion(w, shape, j);
    } else if (is_special_param(next)) {
      take_expansion(w, shape, i_ + 2);
    } else if (next == '\'' && !in_double) {
      ansi_quoted(w, shape);
    } else if (next == '"' && !in_double) {
      ++i_;  // $"..." reads like "..."
    } else {
      w.text.push_back('$');
      shape.push_back(in_double ? kQuotedMark : '$');
      ++i_;
    }
  }

  void backquoted(ShellWord& w, std::string& shape) {
    std::size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '`') j += s_[j] == '\\' ? 2 : 1;
    if (j >= s_.size()) {
      out_.malformed = true;
      take_expansion(w, shape, s_.size());
    } else {
      take_expansion(w, shape, j + 1);
    }
  }

  // $'...' with the escapes the shell decodes in it.
  void ansi_quoted(ShellWord& w, std::string& shape) {
    w.quoted = true;
    i_ += 2;
    std::size_t before = w.text.size();
    while (i_ < s_.size() && s_[i_] != '\'') {
      char c = s_[i_];
      if (c != '\\' || i_ + 1 >= s_.size()) {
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
          if (i_ < s_.size()) w.text.push_back(static_cast<char>(s_[i_++] & 0x1f));
          break;
        case 'x': {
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
    if (i_ >= s_.size()) {
      out_.malformed = true;
    } else {
      ++i_;
    }
    shape.append(w.text.size() - before, kQuotedMark);
  }

  void double_quoted(ShellWord& w, std::string& shape) {
    w.quoted = true;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        char e = s_[i_ + 1];
        if (e == '\n') {
          i_ += 2;
        } else if (e == '$' || e == '`' || e == '"' || e == '\\') {
          w.text.push_back(e);
          shape.push_back(kQuotedMark);
          i_ += 2;
        } else {
          w.text.push_back('\\');
          shape.push_back(kQuotedMark);
          ++i_;
        }
      } else if (c == '$') {
        dollar(w, shape, true);
      } else if (c == '`') {
        backquoted(w, shape);
      } else {
        w.text.push_back(c);
        shape.push_back(kQuotedMark);
        ++i_;
      }
    }
    out_.malformed = true;
  }

  ShellWord read_word() {
    ShellWord w;
    std::string shape;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_blank(c) || c == '\n' || c == '\r' || c == '(' || c == ')') break;
      if (!redirect_op_at(i_).empty()) break;
      switch (c) {
        case '\\':
          if (i_ + 1 >= s_.size()) {
            ++i_;
          } else if (s_[i_ + 1] == '\n') {
            i_ += 2;
          } else {
            w.quoted = true;
            w.text.push_back(s_[i_ + 1]);
            shape.push_back(kQuotedMark);
            i_ += 2;
          }
          break;
        case '\'': {
          w.quoted = true;
          std::size_t close = s_.find('\'', i_ + 1);
          if (close == std::string_view::npos) {
            out_.malformed = true;
            close = s_.size();
          }
          std::string_view part = s_.substr(i_ + 1, close - i_ - 1);
          w.text.append(part);
          shape.append(part.size(), kQuotedMark);
          i_ = std::min(close + 1, s_.size());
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
          if (c == '~' && i_ == start) w.tilde = true;
          w.text.push_back(c);
          shape.push_back(c);
          ++i_;
      }
    }
    w.raw = std::string(s_.substr(start, i_ - start));
    w.brace_expansion = w.brace && has_brace_expansion(shape);
    return w;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  SimpleCommand out_;
  std::vector<std::pair<std::string, bool>> heredocs_;
};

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

}  // namespace velk::policy
