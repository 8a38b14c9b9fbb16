// The Telegram approval channel: posts each request addressed to it to a chat
// with Approve and Deny buttons (Bot API sendMessage), and turns the button
// clicks, which arrive on its own callback route, into decision events. Once
// a request is decided its prompt is closed (editMessageText: what became of
// it, no buttons); the prompts still open are kept in a file beside the
// store's database, so that a start closes what a process that died left
// open. A request no run waits for any more (offered again from the store
// after its run ended) is not sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "approval/channel.hpp"
#include "core/http_server.hpp"

namespace velk::approval {

inline constexpr std::string_view kTelegramChannelName = "telegram";
inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
inline constexpr std::string_view kDefaultCallbackPath = "/telegram/callback";
inline constexpr std::string_view kSecretHeader = "x-telegram-bot-api-secret-token";

inline constexpr std::string_view kInvalidBind = "invalid bind '{}': {}";
inline constexpr std::string_view kBindFailed = "failed to bind {}: {}";
inline constexpr std::string_view kMissingSecret =
    "telegram channel '{}' needs a non-empty secret_token: without it anyone who reaches the "
    "callback route could approve requests";
inline constexpr std::string_view kBadCallbackPath = "invalid callback_path '{}': it must begin with '/'";
inline constexpr std::string_view kBadApiBase = "api_base '{}' must begin with http:// or https://";

// Said once on standard error for a prompt the Bot API did not take (channel
// name, approval id, then the status and the API's answer, or the transport
// error); the request stays pending until its deadline. The bot token is never
// in it: the URL is not named and the token is masked in the answer.
inline constexpr std::string_view kPromptRefusedLine =
    "approval channel '{}': the Bot API refused the prompt for approval {}: HTTP {}: {}; "
    "the request waits for a decision until its deadline\n";
inline constexpr std::string_view kPromptNotSentLine =
    "approval channel '{}': the prompt for approval {} could not be sent: {}; "
    "the request waits for a decision until its deadline\n";
// Said once on standard error for a prompt whose closing the Bot API did not
// take (channel name, approval id, the error or the status and answer).
inline constexpr std::string_view kPromptNotClosedLine =
    "approval channel '{}': the prompt for approval {} could not be closed: {}\n";
// Written below a prompt's text when it is closed (its buttons taken away):
// what became of the request.
inline constexpr std::string_view kPromptApproved = "\u2192 Approved by {}";
inline constexpr std::string_view kPromptDenied = "\u2192 Denied by {}";
inline constexpr std::string_view kPromptDeniedWhy = "\u2192 Denied by {} ({})";
inline constexpr std::string_view kPromptRunEnded =
    "\u2192 Closed: the run that asked ended before a decision; nothing was carried out";
// What stands for the bot token in an answer that repeats it.
inline constexpr std::string_view kTokenMask = "<bot token>";

// The most a sendMessage `text` may hold, in the Bot API's characters (UTF-16
// code units). A longer prompt is cut in the middle, so that both ends of a
// command stay visible, and says so where it was cut (the number of
// characters left out).
inline constexpr std::size_t kMessageTextLimit = 4096;
inline constexpr std::string_view kPromptCutMarker = "\n[… {} characters cut to fit a Telegram message …]\n";

struct TelegramChannelConfig {
  std::optional<std::string> name;
  std::string bot_token;  // part of the sendMessage URL path, written nowhere else
  std::int64_t chat_id = 0;
  std::string bind;       // "127.0.0.1:8088", "[::1]:8088"
  std::string callback_path = std::string(kDefaultCallbackPath);
  std::optional<std::string> secret_token;
  // The Bot API's base address; none: the public service. A local Bot API
  // server, or a test's stand-in, is named here.
  std::optional<std::string> api_base;
};

// Whether `base` can be the Bot API's base address: an http or https URL.
bool usable_api_base(std::string_view base);

// The sendMessage body for one request: compact JSON, keys sorted. A text
// over kMessageTextLimit is cut to fit: of the description and the reason,
// one that takes at most half the room stays whole and the other is cut in
// the middle with kPromptCutMarker; both past half are each cut to half.
std::string send_message_body(std::int64_t chat_id, std::string_view approval_id, std::string_view description,
                              const std::optional<std::string>& explanation);

// A parsed IP socket address.
struct BindAddress {
  std::string host;  // numeric, without brackets
  int port = 0;
  std::string display() const;  // "127.0.0.1:8088", "[::1]:8088"
};
// Accepts "a.b.c.d:port" and "[v6]:port"; the error is the parser's message.
std::expected<BindAddress, std::string> parse_bind(std::string_view text);

class TelegramApprovalChannel : public ApprovalChannel {
 public:
  // `api_base` is the Bot API's base address when the configuration names
  // none (tests use a stand-in).
  explicit TelegramApprovalChannel(TelegramChannelConfig config,
                                   std::string api_base = std::string(kTelegramApiBase));

  const std::string& name() const override { return name_; }
  // Refuses to start without a non-empty secret_token. Binds the callback
  // server, subscribes to the bus (before returning, so replayed requests
  // reach the chat), closes the prompts an earlier process left open (their
  // request decided, or no run waiting for it), and spawns the server task
  // and the prompt loop.
  std::expected<ApprovalChannelHandle, std::string> start(events::EventBusPtr bus) override;

  // The port the callback server listens on, 0 before start.
  int bound_port() const { return bound_port_; }

 private:
  TelegramChannelConfig config_;
  std::string name_;
  std::string api_base_;
  int bound_port_ = 0;
};

}  // namespace velk::approval
