#include "policy/curl_words.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace velk::policy {
namespace {

// Config words read from one text, at most.
constexpr std::size_t kMaxConfigWords = 4096;
// The texts a word's globs make, at most.
constexpr std::size_t kMaxGlobWords = 1024;
// What a text made by a glob costs besides its bytes (a word's upkeep).
constexpr std::size_t kGlobTextCost = 64;

bool is_glob_mark(char c) { return c == '{' || c == '}' || c == '[' || c == ']'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One glob of a text: its alternatives, or a run of literal text as one.
struct GlobPiece {
  std::vector<std::string> alternatives;  // a literal run when `count` is 0
  // A number range, kept unexpanded: it may be long.
  unsigned long min = 0, max = 0, step = 1;
  std::size_t pad = 0;
  bool numbers = false;
  unsigned long count() const { return numbers ? (max - min) / step + 1 : alternatives.size(); }
  std::string at(unsigned long k) const {
    if (!numbers) return alternatives[k];
    std::string n = std::to_string(min + k * step);
    if (n.size() < pad) n.insert(0, pad - n.size(), '0');
    return n;
  }
};

// A range "[...]" at `i` (the "["): its piece, `i` moved past "]"; none when
// curl refuses it.
std::optional<GlobPiece> glob_range(std::string_view t, std::size_t& i) {
  GlobPiece piece;
  std::size_t k = i + 1;
  if (k < t.size() && is_alpha(t[k])) {
    // "%c-%c]" or "%c-%c:step]"
    if (k + 3 >= t.size() || t[k + 1] != '-') return std::nullopt;
    const unsigned char lo = static_cast<unsigned char>(t[k]);
    const unsigned char hi = static_cast<unsigned char>(t[k + 2]);
    unsigned long step = 1;
    std::size_t end = k + 3;
    if (t[end] == ':') {
      std::size_t d = end + 1;
      step = 0;
      while (d < t.size() && is_digit(t[d]) && step < 1000) step = step * 10 + static_cast<unsigned long>(t[d++] - '0');
      if (d == end + 1 || d >= t.size() || t[d] != ']') return std::nullopt;
      end = d;
    } else if (t[end] != ']') {
      return std::nullopt;
    }
    if (step == 0 || (lo == hi && step != 1) ||
        (lo != hi && (lo > hi || step > static_cast<unsigned long>(hi - lo) || hi - lo > 'z' - 'a'))) {
      return std::nullopt;
    }
    for (unsigned c = lo; c <= hi; c += static_cast<unsigned>(step)) piece.alternatives.emplace_back(1, static_cast<char>(c));
    i = end + 1;
    return piece;
  }
  if (k < t.size() && is_digit(t[k])) {
    auto number = [&](std::size_t& d, unsigned long& value) {
      const std::size_t from = d;
      value = 0;
      while (d < t.size() && is_digit(t[d])) {
        if (value > 100000000000UL) return false;
        value = value * 10 + static_cast<unsigned long>(t[d++] - '0');
      }
      return d > from;
    };
    if (t[k] == '0') {
      for (std::size_t d = k; d < t.size() && is_digit(t[d]); ++d) ++piece.pad;
    }
    std::size_t d = k;
    if (!number(d, piece.min) || d >= t.size() || t[d] != '-') return std::nullopt;
    ++d;
    while (d < t.size() && (t[d] == ' ' || t[d] == '\t')) ++d;
    if (!number(d, piece.max)) return std::nullopt;
    piece.step = 1;
    if (d < t.size() && t[d] == ':') {
      ++d;
      if (!number(d, piece.step)) return std::nullopt;
    }
    if (d >= t.size() || t[d] != ']') return std::nullopt;
    if (piece.step == 0 || (piece.min == piece.max && piece.step != 1) ||
        (piece.min != piece.max && (piece.min > piece.max || piece.step > piece.max - piece.min))) {
      return std::nullopt;
    }
    piece.numbers = true;
    i = d + 1;
    return piece;
  }
  return std::nullopt;
}

// A list "{a,b}" at `i` (the "{"): its piece, `i` moved past "}"; none when
// curl refuses it (nested, unclosed, an empty element at the end).
std::optional<GlobPiece> glob_set(std::string_view t, std::size_t& i) {
  GlobPiece piece;
  std::string current;
  for (std::size_t k = i + 1; k < t.size(); ++k) {
    const char c = t[k];
    if (c == '{' || c == '[' || c == ']') return std::nullopt;
    if (c == '}') {
      if (k == i + 1) return std::nullopt;
      piece.alternatives.push_back(std::move(current));
      i = k + 1;
      return piece;
    }
    if (c == ',') {
      piece.alternatives.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (c == '\\' && k + 1 < t.size()) ++k;
    current.push_back(t[k]);
  }
  return std::nullopt;
}

// An IPv6 address in brackets ("[::1]", "[fe80::1%25eth0]"), which curl
// takes as written; its length, or 0.
std::size_t ipv6_literal(std::string_view t, std::size_t i) {
  const std::size_t close = t.find(']', i + 1);
  if (close == std::string_view::npos || close == i + 1) return 0;
  bool colon = false;
  for (std::size_t k = i + 1; k < close; ++k) {
    const char c = t[k];
    colon = colon || c == ':';
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.' && c != '%') return 0;
  }
  return colon ? close - i + 1 : 0;
}

}  // namespace

std::optional<std::vector<std::string>> curl_glob_texts(std::string_view text, std::size_t limit,
                                                        std::size_t& bytes) {
  std::vector<std::string> as_written = {std::string(text)};
  std::vector<GlobPiece> pieces;
  std::string literal;
  auto flush = [&] {
    if (literal.empty()) return;
    pieces.push_back({{std::move(literal)}});
    literal.clear();
  };
  bool any = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && is_glob_mark(text[i + 1])) {
      literal.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    if (c == '[') {
      std::size_t skip = ipv6_literal(text, i);
      if (skip == 0 && i + 1 < text.size() && text[i + 1] == ']') skip = 2;
      if (skip > 0) {
        literal.append(text.substr(i, skip));
        i += skip;
        continue;
      }
    }
    if (c == '}' || c == ']') return as_written;
    if (c == '{' || c == '[') {
      auto piece = c == '{' ? glob_set(text, i) : glob_range(text, i);
      if (!piece) return as_written;
      flush();
      pieces.push_back(std::move(*piece));
      any = true;
      continue;
    }
    literal.push_back(c);
    ++i;
  }
  if (!any) return as_written;
  flush();
  unsigned long total = 1;
  for (const GlobPiece& p : pieces) {
    const unsigned long n = p.count();
    if (n == 0 || n > limit || total * n > limit) return std::nullopt;
    total *= n;
  }
  // What the texts take in all: each piece's alternatives, each as often as
  // the other pieces vary, and a word's upkeep for each text. Counted before
  // any is made; the limit keeps every product small.
  std::size_t need = total * kGlobTextCost;
  for (const GlobPiece& p : pieces) {
    std::size_t piece_bytes = 0;
    if (p.numbers) {
      piece_bytes = p.count() * std::max<std::size_t>(p.pad, std::to_string(p.max).size());
    } else {
      for (const std::string& a : p.alternatives) piece_bytes += a.size();
    }
    need += piece_bytes * (total / p.count());
    if (need > bytes) return std::nullopt;
  }
  bytes -= need;
  // The first glob varies slowest, as curl walks them.
  std::vector<std::string> out;
  out.reserve(total);
  for (unsigned long k = 0; k < total; ++k) {
    std::string t;
    unsigned long rest = k;
    unsigned long below = total;
    for (const GlobPiece& p : pieces) {
      below /= p.count();
      t += p.at(rest / below);
      rest %= below;
    }
    out.push_back(std::move(t));
  }
  return out;
}

ShellWord word_of_parts(std::vector<WordPart> parts) {
  ShellWord w;
  for (const WordPart& p : parts) {
    w.text += p.text;
    w.raw += p.text;
    if (p.kind == WordPart::Kind::Quoted) w.quoted = true;
    if (p.kind == WordPart::Kind::Unknown) w.expands = true;
  }
  w.parts = std::move(parts);
  return w;
}

std::vector<ShellWord> curl_config_words(const std::vector<WordPart>& text) {
  // The text as units: one character, or an expansion whole.
  struct Unit {
    char c = 0;
    const WordPart* unknown = nullptr;
  };
  std::vector<Unit> units;
  for (const WordPart& p : text) {
    if (p.kind == WordPart::Kind::Unknown) {
      units.push_back({0, &p});
    } else {
      for (char c : p.text) units.push_back({c, nullptr});
    }
  }
  const std::size_t n = units.size();
  auto is = [&](std::size_t k, std::string_view chars) {
    return k < n && !units[k].unknown && chars.find(units[k].c) != std::string_view::npos;
  };
  std::vector<ShellWord> out;
  std::vector<WordPart> parts;
  // Characters curl reads are literal to it; an expansion stays unknown.
  auto add = [&](const Unit& u, char c) {
    if (u.unknown) {
      parts.push_back(*u.unknown);
    } else if (!parts.empty() && parts.back().kind == WordPart::Kind::Quoted) {
      parts.back().text.push_back(c);
    } else {
      parts.push_back({WordPart::Kind::Quoted, std::string(1, c)});
    }
  };
  auto end_word = [&] {
    if (!parts.empty()) out.push_back(word_of_parts(std::move(parts)));
    parts.clear();
  };
  std::size_t i = 0;
  while (i < n && out.size() < kMaxConfigWords) {
    while (is(i, " \t\r")) ++i;
    if (is(i, "#")) {
      while (i < n && !is(i, "\n")) ++i;
    } else {
      while (i < n && !is(i, " \t\r\n=:")) {
        add(units[i], units[i].c);
        ++i;
      }
      end_word();
      while (is(i, " \t\r=:")) ++i;
      if (is(i, "\"")) {
        for (++i; i < n && !is(i, "\"\n"); ++i) {
          char c = units[i].c;
          if (is(i, "\\") && i + 1 < n && !is(i + 1, "\n")) {
            ++i;
            c = units[i].c;
            if (!units[i].unknown) {
              c = c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'v' ? '\v' : c;
            }
          }
          add(units[i], c);
        }
      } else {
        while (i < n && !is(i, " \t\r\n")) {
          add(units[i], units[i].c);
          ++i;
        }
      }
      end_word();
      while (i < n && !is(i, "\n")) ++i;
    }
    ++i;
  }
  return out;
}

ShellWord here_document_text(std::string_view segment, bool literal) {
  const std::size_t nl = segment.find('\n');
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : segment.substr(nl + 1);
  if (!literal) {
    // The body reads as the inside of double quotes but for a quote, which
    // stays itself.
    std::string quoted = "\"";
    for (std::size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
        quoted += "\\\\\\\"";
        ++i;
      } else if (c == '\\' && i + 1 < body.size()) {
        quoted += body.substr(i, 2);
        ++i;
      } else if (c == '"') {
        quoted += "\\\"";
      } else {
        quoted.push_back(c);
      }
    }
    quoted.push_back('"');
    const SimpleCommand read = split_simple_command(quoted);
    if (!read.malformed && read.words.size() == 1 && read.redirections.empty()) return read.words.front();
  }
  return word_of_parts({{WordPart::Kind::Quoted, std::string(body)}});
}

void curl_read_words(std::vector<ShellWord>& words, const std::vector<ShellWord>& carried, std::size_t& glob_bytes) {
  // A word of several lines or words may be a config text another command
  // of the line writes to curl (printf '...' | curl -K -).
  const std::size_t given = words.size();
  for (std::size_t k = 0; k < given; ++k) {
    if (words[k].text.find_first_of(" \t\n") == std::string::npos) continue;
    for (ShellWord& w : curl_config_words(words[k].parts)) words.push_back(std::move(w));
  }
  for (const ShellWord& text : carried) {
    for (ShellWord& w : curl_config_words(text.parts)) words.push_back(std::move(w));
  }
  const std::size_t count = words.size();
  for (std::size_t k = 0; k < count; ++k) {
    std::string known;
    std::size_t p = 0;
    for (; p < words[k].parts.size() && words[k].parts[p].kind != WordPart::Kind::Unknown; ++p) {
      known += words[k].parts[p].text;
    }
    if (known.find_first_of("{[") == std::string::npos || known.find("://") != std::string::npos) continue;
    const auto texts = curl_glob_texts(known, kMaxGlobWords, glob_bytes);
    if (!texts) {
      words.push_back(word_of_parts({{WordPart::Kind::Unknown, known}}));
      continue;
    }
    for (const std::string& t : *texts) {
      if (t == known) continue;
      std::vector<WordPart> parts = {{WordPart::Kind::Quoted, t}};
      parts.insert(parts.end(), words[k].parts.begin() + static_cast<std::ptrdiff_t>(p), words[k].parts.end());
      words.push_back(word_of_parts(std::move(parts)));
    }
  }
}

namespace {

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
