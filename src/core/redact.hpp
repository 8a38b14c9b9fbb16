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

// `url` as an error text may show it: the whole user info (a name can be a
// key as well) and the value of every query parameter whose name looks like
// it holds a secret (it contains "key", "token", "secret", "password",
// "passwd", "auth", "sig" or "credential", in any letter case) replaced by
// "***"; scheme, host, port, path and fragment as given.
std::string redact_url_secrets(std::string_view url);

// Refusal of a configured secret that is no secret: "<key> is empty or names
// an unset environment variable". The text never holds the value.
inline constexpr std::string_view kUnusableSecretFormat = "{} is empty or names an unset environment variable";

// True for a configured secret that protects nothing: empty, white space
// only, or still holding a `${env.NAME}` placeholder, which the loader keeps
// as written when the variable is unset.
bool is_unusable_secret(std::string_view value);

}  // namespace velk::core
