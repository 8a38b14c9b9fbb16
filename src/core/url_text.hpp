#pragma once
// Percent-encoding of text placed into URLs.

#include <string>
#include <string_view>

namespace velk::core {

// Every byte but the RFC 3986 unreserved characters (ASCII letters, digits,
// "-", ".", "_", "~") as %XX with upper-case hex digits: the form of one query
// value. A "%" is encoded as well, so text that is already encoded is encoded
// again and arrives as it was given.
std::string percent_encode_component(std::string_view text);

// Only the bytes that can never stand in a URL (control characters, space,
// bytes past ASCII, and " < > \ ^ ` { | }) as %XX, and the characters of
// `also`; every other character with a meaning in URLs
// (":/?#[]@!$&'()*+,;=%") is kept.
std::string percent_encode_unsafe(std::string_view text, std::string_view also = {});

}  // namespace velk::core
