#include "policy/file_urls.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "policy/url_globs.hpp"
#include "policy/word_of_parts.hpp"

namespace velk::policy {
namespace {

// At most this many URLs in one word are read.
constexpr std::size_t kMaxUrls = 16;
// A URL's globs make at most this many URLs; past it, any path.
constexpr std::size_t kMaxGlobUrls = 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Literal URL characters: percent escapes decoded.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The path of one URL body (what follows "file:"), cut at the first of
// `cuts`; `unknown` follows the body when the word goes on with a part known
// only when the shell runs. Empty when it names no path.
std::vector<WordPart> url_path(std::string_view body, std::string_view cuts, const WordPart* unknown) {
  const std::size_t cut = body.find_first_of(cuts);
  const bool whole = cut == std::string_view::npos;
  body = body.substr(0, cut);
  if (body.starts_with("//")) {
    const std::size_t slash = body.find('/', 2);
    // The authority runs on into the unknown part: the path begins unknown.
    if (slash == std::string_view::npos) return whole && unknown ? std::vector<WordPart>{*unknown} : std::vector<WordPart>{};
    body = body.substr(slash);
  }
  // An escape the unknown part completes ("%6$(echo e)") is a character
  // decided when the shell runs.
  if (whole && unknown) {
    const std::size_t tail = std::min<std::size_t>(body.size(), 2);
    const std::size_t percent = body.substr(body.size() - tail).find('%');
    if (percent != std::string_view::npos) body = body.substr(0, body.size() - tail + percent);
  }
  std::vector<WordPart> path;
  if (!body.empty()) path.push_back({WordPart::Kind::Quoted, decoded(body)});
  if (whole && unknown) path.push_back(*unknown);
  return path;
}

}  // namespace

std::vector<ShellWord> file_url_paths(const ShellWord& word, std::size_t& glob_bytes) {
  std::vector<ShellWord> out;
  // The text known before the shell runs, and the part that ends it.
  std::string text;
  const WordPart* unknown = nullptr;
  for (const WordPart& p : word.parts) {
    if (p.kind == WordPart::Kind::Unknown) {
      unknown = &p;
      break;
    }
    text += p.text;
  }
  std::set<std::string> seen;
  auto add = [&](std::vector<WordPart> parts) {
    if (parts.empty()) return;
    std::string key;
    for (const WordPart& p : parts) key += (p.kind == WordPart::Kind::Unknown ? '\1' : '\2') + p.text;
    if (seen.insert(std::move(key)).second) out.push_back(word_of_parts(std::move(parts)));
  };
  const WordPart anything{WordPart::Kind::Unknown, unknown ? unknown->text : text};
  if (unknown) {
    // "fi$(echo le):///..." may be a file: URL whose whole path is unknown.
    const std::size_t start = text.find_last_of(" \t\n\"'`<>=") + 1;
    const std::string tail = lowered(std::string_view(text).substr(start));
    if (!tail.empty() && tail.size() < 5 && std::string_view("file:").starts_with(tail)) add({anything});
  }
  const std::string lower_text = lowered(text);
  if (lower_text.find("file:") == std::string::npos && text.find_first_of("{[") == std::string::npos) return out;
  // As curl expands its globs (as written when it holds none, or a
  // malformed one).
  std::vector<std::string> texts;
  if (auto expanded = curl_glob_texts(text, kMaxGlobUrls, glob_bytes)) {
    texts = std::move(*expanded);
  } else {
    // Too many to read one by one: any path, unless no glob stands where
    // it could spell the scheme.
    const std::size_t glob = text.find_first_of("{[");
    if (lower_text.find("file:") != std::string::npos || text.substr(0, glob).find("://") == std::string::npos) {
      add({anything});
    }
  }
  for (const std::string& t : texts) {
    const std::string lower = lowered(t);
    std::size_t at = 0;
    std::size_t urls = 0;
    while ((at = lower.find("file:", at)) != std::string::npos && urls++ < kMaxUrls) {
      const std::string_view body = std::string_view(t).substr(at + 5);
      // Inside a program's text a URL ends at a blank or a quote; a whole
      // word is one URL.
      add(url_path(body, "?#", unknown));
      add(url_path(body, "", unknown));
      if (const std::size_t end = body.find_first_of(" \t\n\"'`<>"); end != std::string_view::npos) {
        add(url_path(body.substr(0, end), "?#", nullptr));
        add(url_path(body.substr(0, end), "", nullptr));
      }
      at += 5;
    }
  }
  return out;
}

}  // namespace velk::policy
