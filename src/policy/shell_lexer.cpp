#include "policy/shell_lexer.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace velk::policy {
namespace {

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '{';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  LexedCommand run() {
    LexedCommand out;
    std::string cur;
    std::vector<std::string> subs;
    auto end_segment = [&] {
      std::string_view t = core::trim_unicode_space(cur);
      if (!t.empty()) out.segments.push_back({std::string(t), std::move(subs)});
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
      if (c == ';') {
        end_segment();
        ++i_;
      } else if (c == '&' || c == '|') {
        end_segment();
        ++i_;
        if (i_ < s_.size() && s_[i_] == c) ++i_;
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
    end_segment();
    out.has_variable = variable_;
    out.malformed = malformed_;
    return out;
  }

  // Consumes the unit at `at` without recording anything; returns its end.
  std::size_t skip_unit(std::size_t at) {
    i_ = at;
    unit(1, nullptr);
    return i_;
  }

 private:
  using Subs = std::vector<std::string>;

  // Consumes one lexical unit at i_. `level` 0 is the text being judged;
  // deeper levels are inside substitutions, whose texts are read on their own.
  void unit(int level, Subs* subs) {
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
        dollar(level, subs);
      } else if (c == '`') {
        backquoted(level, subs);
      } else {
        ++i_;
      }
    }
    malformed_ = true;
  }

  void dollar(int level, Subs* subs) {
    char next = peek(1);
    if (next == '(') {
      substitution(level, subs);
    } else if (next == '\'') {
      ansi_quoted();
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
  std::size_t i_ = 0;
  bool variable_ = false;
  bool malformed_ = false;
};

}  // namespace

LexedCommand lex_shell(std::string_view text) { return Lexer(text).run(); }

std::size_t end_of_shell_unit(std::string_view text, std::size_t i) {
  if (i >= text.size()) return text.size();
  return Lexer(text).skip_unit(i);
}

}  // namespace velk::policy
