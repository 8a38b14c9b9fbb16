#include "policy/curl_words.hpp"

#include <string>
#include <utility>

#include "policy/config_texts.hpp"
#include "policy/url_globs.hpp"
#include "policy/word_of_parts.hpp"

namespace velk::policy {
namespace {

// The texts a word's globs make, at most.
constexpr std::size_t kMaxGlobWords = 1024;

}  // namespace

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

}  // namespace velk::policy
