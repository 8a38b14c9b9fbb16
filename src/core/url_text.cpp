/*
 * Percent-encodes text one byte at a time: a shared loop asks a predicate which bytes to keep and
 * escapes the rest. A multi-byte UTF-8 character therefore becomes several escapes.
 */
#include "core/url_text.hpp"

namespace velk::core {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "%" is in the set, so an existing "%20" is not encoded twice.
bool may_stand_in_url(unsigned char c) {
  if (is_unreserved(c)) return true;
  for (char k : std::string_view(":/?#[]@!$&'()*+,;=%")) {
    if (c == static_cast<unsigned char>(k)) return true;
  }
  return false;
}

template <class Keep>
std::string encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A negative char would index kHex out of bounds below.
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode_component(std::string_view text) { return encode(text, is_unreserved); }

std::string percent_encode_unsafe(std::string_view text, std::string_view also) {
  return encode(text, [also](unsigned char c) {
    // `also` narrows the kept set: with "&" in it, "&" becomes "%26".
    return may_stand_in_url(c) && also.find(static_cast<char>(c)) == std::string_view::npos;
  });
}

}  // namespace velk::core
