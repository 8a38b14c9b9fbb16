// Building approval channels from entries of the project's `approvals:`
// section (`type: terminal`, `type: telegram`).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "approval/channel.hpp"
#include "approval/telegram.hpp"
#include "config/yaml.hpp"

namespace velk::approval {

inline constexpr std::string_view kTerminalType = "terminal";
inline constexpr std::string_view kTelegramType = "telegram";
inline constexpr std::string_view kInvalidChannelConfig = "invalid configuration: {}";
// The two parts of "invalid type: {}, expected {}" for a text value written
// behind a YAML tag: the string and the tag, then the tag to remove.
inline constexpr std::string_view kTaggedStringFound = "{} behind the YAML tag `{}`";
inline constexpr std::string_view kTaggedStringExpected = "a string without a tag (remove `{}`)";

// Read like every configuration record: exact keys, other keys ignored,
// "duplicate field `{}`", "missing field `{}`", "invalid type: {}, expected
// {}"; a text behind a YAML tag is refused naming the tag to remove. The
// channel takes `name` (chosen by the caller), not the entry's own.
// A null entry reads as an empty mapping; tags around the entry are ignored.
// A Telegram `bot_token` or `secret_token` that is empty, blank or still an
// unresolved `${env.NAME}` fails with "invalid configuration: <key> is empty
// or names an unset environment variable"; an `api_base` that is not an
// http or https URL fails with "invalid configuration: api_base '<value>'
// must begin with http:// or https://".
std::expected<std::unique_ptr<ApprovalChannel>, std::string> build_terminal_channel(std::string name,
                                                                                   const config::YamlValue& entry);
std::expected<TelegramChannelConfig, std::string> read_telegram_config(const config::YamlValue& entry);
std::expected<std::unique_ptr<ApprovalChannel>, std::string> build_telegram_channel(std::string name,
                                                                                   const config::YamlValue& entry);

}  // namespace velk::approval
