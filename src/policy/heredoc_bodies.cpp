/*
 * Turns a here-document's body into one word: a literal body is kept as one quoted part, any other
 * is wrapped in double quotes for split_simple_command to find its expansions.
 */
#include "policy/heredoc_bodies.hpp"

#include <cstddef>
#include <string>

#include "policy/word_of_parts.hpp"

namespace velk::policy {

ShellWord here_document_text(std::string_view segment, bool literal) {
  const std::size_t nl = segment.find('\n');
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : segment.substr(nl + 1);
  if (!literal) {
    // The body reads as the inside of double quotes but for a quote, which
    // stays itself.
    std::string quoted = "\"";
    for (std::size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      // A here-document keeps both characters of \", so the pair is written as \\\", which reads
      // back as \" inside double quotes.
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

}  // namespace velk::policy
