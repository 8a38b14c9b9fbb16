#include "policy/file_urls.hpp"

#include <string>
#include <string_view>

namespace velk::policy {
namespace {

// At most this many URLs in one word are read.
constexpr std::size_t kMaxUrls = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Builds a word from pieces, adjacent pieces of one kind together.
struct WordBuilder {
  ShellWord word;
  void add(WordPart::Kind kind, std::string_view text) {
    if (text.empty()) return;
    word.text.append(text);
    word.raw.append(text);
    if (kind == WordPart::Kind::Quoted) word.quoted = true;
    if (!word.parts.empty() && word.parts.back().kind == kind) {
      word.parts.back().text.append(text);
    } else {
      word.parts.push_back({kind, std::string(text)});
    }
  }
  // Literal URL characters: percent escapes decoded.
  void literal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() &&
          hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    add(WordPart::Kind::Quoted, out);
  }
};

// The path of one URL body (what follows "file:"), its globs kept, cut at
// the first of `cuts` outside a glob.
ShellWord url_path(std::string_view body, std::string_view cuts) {
  if (body.starts_with("//")) {
    const std::size_t slash = body.find('/', 2);
    body = slash == std::string_view::npos ? std::string_view() : body.substr(slash);
  }
  WordBuilder b;
  std::size_t i = 0;
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t to) { b.literal(body.substr(plain_from, to - plain_from)); };
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\\' && i + 1 < body.size() && (body[i + 1] == '[' || body[i + 1] == '{')) {
      // An escaped glob character is itself.
      flush(i);
      b.add(WordPart::Kind::Quoted, body.substr(i + 1, 1));
      i += 2;
      plain_from = i;
      continue;
    }
    if (cuts.find(c) != std::string_view::npos) break;
    if (c == '[' || c == '{') {
      const std::size_t close = body.find(c == '[' ? ']' : '}', i + 1);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      flush(i);
      std::string_view inside = body.substr(i + 1, close - i - 1);
      if (c == '[') {
        // A letter range (with an optional step) as a bracket of that range;
        // a number range may give names of any length.
        if (inside.size() >= 3 && is_letter(inside[0]) && inside[1] == '-' && is_letter(inside[2])) {
          b.add(WordPart::Kind::Plain, "[" + std::string(inside.substr(0, 3)) + "]");
        } else {
          b.add(WordPart::Kind::Plain, "*");
        }
      } else {
        // Each alternative decoded, the braces and commas kept as braces.
        b.add(WordPart::Kind::Plain, "{");
        std::size_t from = 0;
        while (true) {
          const std::size_t comma = inside.find(',', from);
          b.literal(inside.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
          if (comma == std::string_view::npos) break;
          b.add(WordPart::Kind::Plain, ",");
          from = comma + 1;
        }
        b.add(WordPart::Kind::Plain, "}");
        b.word.brace = true;
        b.word.brace_expansion = inside.find(',') != std::string_view::npos;
      }
      i = close + 1;
      plain_from = i;
      continue;
    }
    ++i;
  }
  flush(i);
  for (const WordPart& p : b.word.parts) {
    if (p.kind == WordPart::Kind::Plain && p.text.find_first_of("*[") != std::string::npos) b.word.glob = true;
  }
  return b.word;
}

}  // namespace

std::vector<ShellWord> file_url_paths(const ShellWord& word) {
  std::vector<ShellWord> out;
  // Only the text known before the shell runs is read.
  std::string text;
  for (const WordPart& p : word.parts) {
    if (p.kind == WordPart::Kind::Unknown) break;
    text += p.text;
  }
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::size_t at = 0;
  std::size_t urls = 0;
  while ((at = lower.find("file:", at)) != std::string::npos && urls++ < kMaxUrls) {
    std::string_view body = std::string_view(text).substr(at + 5);
    // Inside a program's text a URL ends at a blank or a quote; a whole
    // word is one URL.
    std::vector<std::string_view> bodies = {body};
    if (const std::size_t end = body.find_first_of(" \t\n\"'`<>"); end != std::string_view::npos) {
      bodies.push_back(body.substr(0, end));
    }
    for (std::string_view b : bodies) {
      ShellWord cut = url_path(b, "?#");
      ShellWord whole = url_path(b, "");
      const bool same = cut.text == whole.text;
      if (!cut.parts.empty()) out.push_back(std::move(cut));
      if (!same && !whole.parts.empty()) out.push_back(std::move(whole));
    }
    at += 5;
  }
  return out;
}

}  // namespace velk::policy
