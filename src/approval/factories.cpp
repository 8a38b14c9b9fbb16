/*
 * Turns one YAML entry into an approval channel, or into an error text. Each config struct has a
 * table of fields that carry their own readers; read_entry strips the tags around the entry,
 * settles a null one itself and gives the rest to the record reader. The builders then refuse
 * values that read well but cannot be used, and let the caller's name win over the entry's.
 * Nothing is started here: a bad bind address, a bad callback path or an absent secret token is
 * refused only by the Telegram channel's start.
 */
#include "approval/factories.hpp"

#include <unistd.h>

#include "approval/terminal.hpp"
#include "config/record.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace velk::approval {
namespace {

namespace d = config::detail;

// A string written behind a YAML tag (`name: !secret ops`) is refused with
// what to change; the plain reader would call it a string where it expects
// one. Other tagged values keep the reader's own error.
template <class R>
d::Field<R> untagged(d::Field<R> f) {
  // The field's old reader moves into the new one, so key, required flag and the other members
  // stay as they were and only reading changes.
  f.read = [inner = std::move(f.read)](const config::YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    if (v.kind() == config::YamlValue::Kind::Tagged && v.untagged().kind() == config::YamlValue::Kind::String) {
      // A tag may carry any byte once its %-escapes are decoded.
      const std::string tag = core::escape_controls(v.tag(), core::LayoutControls::kEscape);
      return d::fail_at(
          core::ReadError::invalid_type(
              fmt::format(fmt::runtime(kTaggedStringFound), core::found_string(v.untagged().scalar_text()), tag),
              fmt::format(fmt::runtime(kTaggedStringExpected), tag)),
          v, ctx);
    }
    return inner(v, r, ctx);
  };
  return f;
}

// Text keys of channel entries take strings only: a number or a boolean is an
// invalid type, not read as its text.
template <class R>
d::Field<R> text_field(std::string_view key, std::string R::*m, bool required) {
  return untagged(d::text<R>(key, m, {.required = required, .string_only = true}));
}

template <class R>
d::Field<R> opt_text_field(std::string_view key, std::optional<std::string> R::*m) {
  return untagged(d::opt_text<R>(key, m, {.string_only = true}));
}

struct TerminalChannelConfig {
  std::optional<std::string> name;
};

const d::RecordDef<TerminalChannelConfig>& terminal_def() {
  using R = TerminalChannelConfig;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const d::RecordDef<R> def{"TerminalChannelConfig", {}, {opt_text_field<R>("name", &R::name)}};
  return def;
}

d::Field<TelegramChannelConfig> chat_id_field() {
  using R = TelegramChannelConfig;
  d::Field<R> f;
  f.key = "chat_id";
  f.required = true;
  f.read = [](const config::YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    // An integer above the signed range gets its own error: 9223372036854775808 is one too many
    // for 64 signed bits but fits unsigned, so it is reported as an invalid value with its number.
    // Anything else that is not an integer ends in the type error below.
    if (v.is_scalar() && v.kind() == config::YamlValue::Kind::Int) {
      if (auto i = v.as_i64()) {
        r.chat_id = *i;
        return {};
      }
      if (auto u = v.as_u64()) {
        return d::fail_at(core::ReadError::invalid_value(core::found_unsigned(*u), core::kExpectI64), v, ctx);
      }
    }
    return d::invalid_type(v, core::kExpectI64, ctx);
  };
  f.value = [](const R& r) { return d::Json(r.chat_id); };
  f.fragment = [](d::SchemaGen&) { return d::Json{{"type", "integer"}}; };
  return f;
}

const d::RecordDef<TelegramChannelConfig>& telegram_def() {
  using R = TelegramChannelConfig;
  static const d::RecordDef<R> def{"TelegramChannelConfig", {}, {
      opt_text_field<R>("name", &R::name),
      text_field<R>("bot_token", &R::bot_token, true),
      chat_id_field(),
      text_field<R>("bind", &R::bind, true),
      text_field<R>("callback_path", &R::callback_path, false),
      opt_text_field<R>("secret_token", &R::secret_token),
      opt_text_field<R>("api_base", &R::api_base),
  }};
  return def;
}

// Works on a copy and peels until no tag is left. Only tags around the entry go; those on values
// inside it remain, which is how untagged still sees them.
config::YamlValue unwrap(const config::YamlValue& v) {
  config::YamlValue out = v;
  while (out.kind() == config::YamlValue::Kind::Tagged) out = out.untagged();
  return out;
}

template <class R>
std::expected<R, std::string> read_entry(const config::YamlValue& entry, const d::RecordDef<R>& def) {
  config::YamlValue v = unwrap(entry);
  // With no mapping to read, the first required field in table order is reported: a null Telegram
  // entry fails on bot_token, while a null terminal entry yields a default config.
  if (v.is_plain_null()) {
    for (const auto& f : def.fields) {
      if (f.required) return std::unexpected(core::ReadError::missing_field(f.key).display());
    }
    return R{};
  }
  auto r = d::read_record(v, def, d::ReadCtx{});
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

}  // namespace

std::expected<std::unique_ptr<ApprovalChannel>, std::string> build_terminal_channel(std::string name,
                                                                                   const config::YamlValue& entry) {
  // The entry is read only so that a malformed one is refused; no value from it reaches the
  // channel.
  auto cfg = read_entry(entry, terminal_def());
  if (!cfg) return std::unexpected(cfg.error());
  return std::make_unique<TerminalApprovalChannel>(std::move(name), STDIN_FILENO, STDOUT_FILENO);
}

std::expected<TelegramChannelConfig, std::string> read_telegram_config(const config::YamlValue& entry) {
  return read_entry(entry, telegram_def());
}

std::expected<std::unique_ptr<ApprovalChannel>, std::string> build_telegram_channel(std::string name,
                                                                                   const config::YamlValue& entry) {
  auto cfg = read_telegram_config(entry);
  if (!cfg) return std::unexpected(cfg.error());
  // An empty token, or one whose variable is unset, is refused by name,
  // never shown.
  std::optional<std::string_view> unusable;
  // Checked in order, so when both are unusable only bot_token is named.
  if (core::is_unusable_secret(cfg->bot_token)) {
    unusable = "bot_token";
  } else if (cfg->secret_token && core::is_unusable_secret(*cfg->secret_token)) {
    unusable = "secret_token";
  }
  if (unusable) {
    return std::unexpected(fmt::format(fmt::runtime(kInvalidChannelConfig),
                                       fmt::format(fmt::runtime(core::kUnusableSecretFormat), *unusable)));
  }
  if (cfg->api_base && !usable_api_base(*cfg->api_base)) {
    return std::unexpected(fmt::format(fmt::runtime(kInvalidChannelConfig),
                                       fmt::format(fmt::runtime(kBadApiBase), *cfg->api_base)));
  }
  // Set before the move below, because the channel's constructor takes its name from the config.
  cfg->name = std::move(name);
  return std::make_unique<TelegramApprovalChannel>(std::move(*cfg));
}

}  // namespace velk::approval
