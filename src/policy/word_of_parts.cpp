/*
 * Joins a list of word parts into one shell word and marks it quoted or expanding by the parts'
 * kinds.
 */
#include "policy/word_of_parts.hpp"

#include <utility>

namespace velk::policy {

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

}  // namespace velk::policy
