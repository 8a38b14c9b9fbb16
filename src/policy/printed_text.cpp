#include "policy/printed_text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "policy/word_of_parts.hpp"

namespace velk::policy {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A width or precision at least this large is past any budget.
constexpr long kTooWide = 1L << 30;

// A width or precision given as an argument ("%*s"), as a number held to
// within kTooWide either side (strtol's range would overflow once negated).
long bounded_number(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long v = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) v = std::min(v * 10 + (text[i] - '0'), kTooWide);
  return negative ? -v : v;
}
// Passes of a printf format over its arguments, at most.
constexpr std::size_t kMaxFormatPasses = 256;

// A word's characters up to its first part known only when the shell runs;
// `unknown` set when there is one.
struct KnownText {
  std::string text;
  bool unknown = false;
};

KnownText known_text(const ShellWord& w) {
  KnownText k;
  for (const WordPart& p : w.parts) {
    if (p.kind == WordPart::Kind::Unknown) {
      k.unknown = true;
      break;
    }
    k.text += p.text;
  }
  return k;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the backslash escape at t[i] (the "\") into `out` and moves `i`
// past it, as bash's printf format reads it (`zero_octal`: as echo -e and
// %b do, an octal value starts with "\0"). Returns false at "\c", where
// echo -e and %b stop printing.
bool read_escape(std::string_view t, std::size_t& i, std::string& out, bool zero_octal) {
  if (i + 1 >= t.size()) {
    out.push_back('\\');
    ++i;
    return true;
  }
  const char c = t[i + 1];
  i += 2;
  switch (c) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'e': case 'E': out.push_back('\x1b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case 'c':
      if (zero_octal) return false;
      out += "\\c";
      return true;
    case 'x': case 'u': case 'U': {
      const std::size_t most = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      std::uint32_t v = 0;
      std::size_t n = 0;
      while (n < most && i < t.size() && hex_value(t[i]) >= 0) v = v * 16 + static_cast<std::uint32_t>(hex_value(t[i++])), ++n;
      if (n == 0) {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == 'x') {
        out.push_back(static_cast<char>(v));
      } else {
        append_utf8(out, v > 0x10FFFF ? 0xFFFD : v);
      }
      return true;
    }
    default:
      break;
  }
  if (c >= '0' && c <= '7' && (!zero_octal || c == '0')) {
    // printf: one to three digits; echo -e and %b: "\0" and up to three more.
    std::uint32_t v = zero_octal ? 0 : static_cast<std::uint32_t>(c - '0');
    for (std::size_t n = zero_octal ? 0 : 1; n < 3 && i < t.size() && t[i] >= '0' && t[i] <= '7'; ++n) {
      v = v * 8 + static_cast<std::uint32_t>(t[i++] - '0');
    }
    out.push_back(static_cast<char>(v & 0xFF));
    return true;
  }
  if (!zero_octal && (c == '"' || c == '\'' || c == '?')) {
    out.push_back(c);
    return true;
  }
  out.push_back('\\');
  out.push_back(c);
  return true;
}

// `t` with its escapes read as echo -e and %b read them; false once "\c"
// stopped it.
bool read_echo_escapes(std::string_view t, std::string& out) {
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '\\') {
      out.push_back(t[i++]);
    } else if (!read_escape(t, i, out, true)) {
      return false;
    }
  }
  return true;
}

std::optional<ShellWord> echo_text(const std::vector<ShellWord>& args, std::size_t& budget) {
  std::size_t k = 0;
  bool escapes = false;
  // Leading words of only n, e and E letters are echo's options.
  for (; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (args[k].expands || t.size() < 2 || t[0] != '-' || t.find_first_not_of("neE", 1) != std::string::npos) break;
    for (char c : t.substr(1)) {
      if (c == 'e') escapes = true;
      if (c == 'E') escapes = false;
    }
  }
  std::string out;
  std::vector<WordPart> parts;
  for (std::size_t first = k; k < args.size(); ++k) {
    if (k > first) out.push_back(' ');
    const KnownText known = known_text(args[k]);
    const bool going = escapes ? read_echo_escapes(known.text, out) : (out += known.text, true);
    if (known.unknown || out.size() > budget) {
      if (out.size() > budget) out.resize(budget);
      budget -= out.size();
      parts.push_back({WordPart::Kind::Quoted, std::move(out)});
      parts.push_back({WordPart::Kind::Unknown, "$(echo)"});
      return word_of_parts(std::move(parts));
    }
    if (!going) break;
  }
  budget -= out.size();
  return word_of_parts({{WordPart::Kind::Quoted, std::move(out)}});
}

std::optional<ShellWord> printf_text(const std::vector<ShellWord>& args, std::size_t& budget) {
  std::size_t k = 0;
  if (k < args.size() && args[k].text == "-v") k += 2;           // prints into a variable
  else if (k < args.size() && args[k].text.starts_with("-v")) ++k;
  if (k < args.size() && args[k].text == "--") ++k;
  if (k >= args.size()) return std::nullopt;
  const KnownText format = known_text(args[k++]);
  std::string out;
  bool unknown = false;
  bool stopped = false;
  auto next_arg = [&]() -> KnownText {
    if (k >= args.size()) return {};
    return known_text(args[k++]);
  };
  const std::string_view f = format.text;
  for (std::size_t pass = 0; pass < kMaxFormatPasses && !unknown && !stopped; ++pass) {
    const std::size_t args_before = k;
    for (std::size_t i = 0; i < f.size() && !unknown && !stopped && out.size() <= budget;) {
      if (f[i] == '\\') {
        read_escape(f, i, out, false);
        continue;
      }
      if (f[i] != '%') {
        out.push_back(f[i++]);
        continue;
      }
      if (i + 1 < f.size() && f[i + 1] == '%') {
        out.push_back('%');
        i += 2;
        continue;
      }
      // %[flags][width][.precision]conversion; a "*" takes an argument.
      std::size_t j = i + 1;
      bool left = false;
      while (j < f.size() && std::string_view("-+ #0'").find(f[j]) != std::string_view::npos) left = left || f[j++] == '-';
      long width = 0;
      std::optional<long> precision;
      // A width or precision, from the format or an argument ("*"), held
      // below kTooWide: anything wider prints more than the judge keeps.
      auto number = [&](std::optional<long>& into) {
        if (j < f.size() && f[j] == '*') {
          ++j;
          const KnownText a = next_arg();
          if (a.unknown) unknown = true;
          into = bounded_number(a.text);
          return;
        }
        long v = 0;
        bool any = false;
        while (j < f.size() && is_digit(f[j])) v = std::min(v * 10 + (f[j++] - '0'), kTooWide), any = true;
        if (any) into = v;
      };
      std::optional<long> w;
      number(w);
      if (w) width = *w;
      if (width < 0) left = true, width = -width;  // never below -kTooWide
      if (j < f.size() && f[j] == '.') {
        ++j;
        number(precision);
        if (!precision) precision = 0;
      }
      // What is printed past the budget is not kept: the word is unknown
      // from here on.
      const long room = static_cast<long>(budget - std::min(budget, out.size()));
      if (width > room || (precision && *precision > room)) unknown = true;
      if (unknown) break;
      if (j >= f.size()) {
        out.append(f.substr(i));  // an unfinished conversion prints as written
        break;
      }
      const char conv = f[j];
      i = j + 1;
      if (std::string_view("sbqQcdiouxXeEfFgGaA").find(conv) == std::string_view::npos) {
        unknown = true;  // a time or other conversion: what it prints is not read
        break;
      }
      const KnownText a = next_arg();
      std::string value;
      if (conv == 'b') {
        stopped = !read_echo_escapes(a.text, value);
      } else if (conv == 'c') {
        value = a.text.substr(0, 1);
      } else {
        value = a.text;
      }
      if (precision && (conv == 's' || conv == 'b' || conv == 'q' || conv == 'Q') &&
          static_cast<std::size_t>(*precision) < value.size()) {
        value.resize(static_cast<std::size_t>(*precision));
      }
      if (static_cast<std::size_t>(width) > value.size()) {
        const std::string pad(static_cast<std::size_t>(width) - value.size(), ' ');
        value = left ? value + pad : pad + value;
      }
      out += value;
      if (a.unknown) unknown = true;
    }
    // The format is used again only while it takes arguments and some are left.
    if (k >= args.size() || k == args_before) break;
  }
  if (format.unknown || out.size() > budget) unknown = true;
  if (out.size() > budget) out.resize(budget);
  budget -= out.size();
  std::vector<WordPart> parts = {{WordPart::Kind::Quoted, std::move(out)}};
  if (unknown) parts.push_back({WordPart::Kind::Unknown, "$(printf)"});
  return word_of_parts(std::move(parts));
}

}  // namespace

std::optional<ShellWord> printed_text(std::string_view program, const std::vector<ShellWord>& args,
                                      std::size_t& budget) {
  if (program == "printf") return printf_text(args, budget);
  if (program == "echo") return echo_text(args, budget);
  return std::nullopt;
}

}  // namespace velk::policy
