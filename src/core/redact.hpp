// Hiding passwords in connection URLs before they reach any message.
#pragma once

#include <string>
#include <string_view>

namespace velk::core {

inline constexpr std::string_view kRedacted = "***";

// `url` with every password it carries replaced by "***": the password of the
// user info ("scheme://user:password@host...") and the value of every
// `password=` query parameter (name matched without regard to case). Anything
// else, and a text that is no URL, is returned unchanged.
std::string redact_url_password(std::string_view url);

// `url` as an error text or a stored row may show it: the whole user info
// (a name can be a key as well), every value of the query, of the fragment
// and of the path's ";" parameters replaced by "***" (a parameter without
// "=" is replaced whole), whatever its name or its encoding; scheme, host,
// port, the path's segments and the parameter names as given.
std::string redact_url_secrets(std::string_view url);

// Refusal of a configured secret that is no secret: "<key> is empty or names
// an unset environment variable". The text never holds the value.
inline constexpr std::string_view kUnusableSecretFormat = "{} is empty or names an unset environment variable";

// True for a configured secret that protects nothing: empty, white space
// only, or still holding a `${env.NAME}` placeholder, which the loader keeps
// as written when the variable is unset.
bool is_unusable_secret(std::string_view value);

}  // namespace velk::core
