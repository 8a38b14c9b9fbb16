#include "policy/url_globs.hpp"

#include <algorithm>
#include <utility>

namespace velk::policy {
namespace {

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

}  // namespace velk::policy
