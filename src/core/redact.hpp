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

}  // namespace velk::core
