/*
 * Translates an I-Regexp pattern into RE2 syntax and compiles it. compile_iregexp() runs a
 * RegexTranslator, a recursive descent parser that walks the pattern once through alternatives(),
 * branch(), piece() and atom(), appending to one output string as it goes. A failure in a step
 * ends the whole translation, so position, depth and partial output need no repair after it. A
 * pattern that either the translator or RE2 refuses gives a null pointer.
 */
#include <optional>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/jsonpath_tree.hpp"
#include "core/utf8.hpp"

namespace velk::core::jsonpath_detail {

namespace {

// ---------------------------------------------------------------------------
// I-Regexp (RFC 9485) translated into RE2 syntax. `.` matches any character
// but CR and LF; `^` and `$` outside classes are anchors, as common
// implementations read them.

class RegexTranslator {
 public:
  explicit RegexTranslator(std::string_view s) : s_(s) {}

  std::optional<std::string> run() {
    // Has to come first: take_code_point() reads continuation bytes without checking for the end
    // of the text.
    if (!is_valid_utf8(s_)) return std::nullopt;
    // Text left over means a stray ')', where branch() stops with no open group to take it.
    if (!alternatives() || i_ != s_.size()) return std::nullopt;
    // Moves the output away, so an instance can run only once.
    return std::move(out_);
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // Needs a valid sequence at i_. For é (C3 A9) the lead byte leaves 3, and 3 << 6 | 0x29 gives
  // 0xE9.
  char32_t take_code_point() {
    auto c = static_cast<unsigned char>(s_[i_]);
    std::size_t n = utf8_char_len(c);
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s_[i_ + k]) & 0x3F);
    i_ += n;
    return cp;
  }

  // Writes all but ASCII letters and digits as hex escapes, so a literal can't act as RE2 syntax:
  // + becomes \x{2b}.
  void emit_char(char32_t cp) {
    if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
      out_ += static_cast<char>(cp);
    } else {
      out_ += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }

  bool alternatives() {
    // The outermost call is level 1, so 63 nested groups pass and a 64th is refused, which bounds
    // the recursion.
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

  // May consume nothing, so a| and () are accepted; the closing | or ) is left to the caller.
  bool branch() {
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (!piece()) return false;
    }
    return true;
  }

  // Takes one atom and at most one quantifier. A second one, as in a*?, would have to start the
  // next atom, where it is refused, so lazy forms never reach RE2.
  bool piece() {
    bool quantifiable = true;
    if (!atom(quantifiable)) return false;
    if (at_end()) return true;
    char c = peek();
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
      // a{2} is written as a{2,2}, and a{2,} keeps its open end.
      out_ += open ? fmt::format("{{{},}}", *lo) : fmt::format("{{{},{}}}", *lo, *hi);
      return true;
    }
    return true;
  }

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
        // Makes piece() refuse a repeated anchor such as ^*.
        quantifiable = false;
        return true;
      case '*': case '+': case '?': case '{': case '}': case ']': case ')': case '|':
        return false;
      default:
        emit_char(take_code_point());
        return true;
    }
  }

  // After the backslash: one of the single-character escapes.
  std::optional<char32_t> single_escape() {
    char e = peek();
    switch (e) {
      case 'n': ++i_; return U'\n';
      case 'r': ++i_; return U'\r';
      case 't': ++i_; return U'\t';
      case '(': case ')': case '*': case '+': case '-': case '.': case '?':
      case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
        ++i_;
        return static_cast<char32_t>(e);
      // Multi-character escapes such as \d and \w end up here and are refused.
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
      if (in_class) {
        if (!negated) return false;  // no class subtraction in RE2
        out_ += kAssigned;
        return true;
      }
      // \p{Cn} becomes the negated class of all assigned categories, \P{Cn} the plain one.
      out_ += negated ? "[" : "[^";
      out_ += kAssigned;
      out_ += ']';
      return true;
    }
    // Names must match exactly. RE2 would also take script names such as Greek, so they have to be
    // stopped here.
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
    bool first = true;
    for (;;) {
      if (at_end()) return false;
      char c = peek();
      if (c == ']') {
        // Refuses [] and [^], since first stays true until a member has been read.
        if (first) return false;
        ++i_;
        break;
      }
      if (c == '-') {
        // A bare - is a literal only at either edge of the class: [-a] and [a-] pass, [a-c-e]
        // fails.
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
      // A - right before ] starts no range and is left for the next turn of the loop. A reversed
      // range such as [c-a] is refused.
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

}  // namespace

std::shared_ptr<const RE2> compile_iregexp(std::string_view pattern) {
  auto translated = RegexTranslator(pattern).run();
  if (!translated) return nullptr;
  RE2::Options opts;
  // A bad pattern is an ordinary outcome, reported as null, so RE2 should not log it.
  opts.set_log_errors(false);
  // regex_test() asks only whether the text matches, so no group needs capturing.
  opts.set_never_capture(true);
  auto re = std::make_shared<RE2>(*translated, opts);
  // Catches what the translator lets through, such as a{2000}, which is above RE2's repeat limit
  // of 1000.
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace velk::core::jsonpath_detail
