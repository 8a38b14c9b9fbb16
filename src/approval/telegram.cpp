#include "approval/telegram.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "events/catch_up.hpp"

namespace velk::approval {
namespace {

constexpr std::string_view kAddrSyntax = "invalid socket address syntax";
constexpr std::uint64_t kLookupBatch = 1024;

// The secret header as text: absent, or holding bytes other than visible
// ASCII and tabs, counts as empty.
std::string secret_header_text(const core::ServerRequest& req) {
  std::optional<std::string> v = req.header(kSecretHeader);
  if (!v) return {};
  for (char c : *v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) return {};
  }
  return *v;
}

struct CallbackState {
  std::string name;
  std::string secret;
  std::int64_t chat_id;
  events::EventBusPtr bus;
};

core::ServerResponse status(int code) { return core::ServerResponse{code, {}}; }

// The content type and the secret are in the head: a callback that fails
// either is refused (415, then 401) before any body byte is read.
core::HeadDecision check_callback_head(const CallbackState& st, const core::ServerRequest& head) {
  if (auto refused = core::refuse_non_json(head)) return {std::move(refused), false};
  if (!core::constant_time_equal(secret_header_text(head), st.secret)) return {status(401), false};
  return {std::nullopt, true};
}

core::ServerResponse handle_callback(const CallbackState& st, const core::ServerRequest& req) {
  auto body = core::json_body(req);
  if (!body) return body.error();
  if (!core::constant_time_equal(secret_header_text(req), st.secret)) return status(401);

  const nlohmann::json& b = *body;
  if (!b.is_object()) return status(200);
  auto cq = b.find("callback_query");
  if (cq == b.end() || !cq->is_object()) return status(200);
  auto data_it = cq->find("data");
  if (data_it == cq->end() || !data_it->is_string()) return status(200);

  // Only clicks from the configured chat count.
  const nlohmann::json* chat_id = nullptr;
  if (auto m = cq->find("message"); m != cq->end() && m->is_object()) {
    if (auto c = m->find("chat"); c != m->end() && c->is_object()) {
      if (auto id = c->find("id"); id != c->end() && id->is_number_integer()) chat_id = &*id;
    }
  }
  if (!chat_id) return status(200);
  bool same_chat = chat_id->is_number_unsigned()
                       ? (st.chat_id >= 0 && chat_id->get<std::uint64_t>() == static_cast<std::uint64_t>(st.chat_id))
                       : chat_id->get<std::int64_t>() == st.chat_id;
  if (!same_chat) return status(200);

  const std::string& data = data_it->get_ref<const std::string&>();
  std::size_t colon = data.find(':');
  if (colon == std::string::npos) return status(200);
  std::string approval_id = data.substr(0, colon);
  std::string action = data.substr(colon + 1);
  if (action != "approve" && action != "deny") return status(200);

  std::string decided_by = "telegram";
  if (auto from = cq->find("from"); from != cq->end() && from->is_object()) {
    if (auto u = from->find("username"); u != from->end() && u->is_string()) {
      decided_by += ":" + u->get<std::string>();
    }
  }

  // Find the request in the store, oldest first.
  std::optional<events::Event> found;
  std::uint64_t position = 0;
  while (!found) {
    auto batch = st.bus->store()->read_all_with_global_seq(position, kLookupBatch);
    if (!batch) return status(500);
    for (auto& [event, pos] : *batch) {
      const auto* r = event.kind.get_if<events::ApprovalRequested>();
      if (r && r->approval_id == approval_id && r->channel == st.name) {
        found = std::move(event);
        break;
      }
    }
    if (found || batch->size() < kLookupBatch) break;
    position = batch->back().second;
  }
  if (!found) return status(404);
  const auto& r = *found->kind.get_if<events::ApprovalRequested>();
  events::Event decision =
      decision_event(action == "approve", approval_id, r.stream_id, std::move(decided_by), found->correlation_id);
  // A request waited for in this process is settled through its run; a
  // click after the run has ended is answered but not recorded.
  if (hand_decision(st.bus, approval_id, std::move(decision)) == HandedDecision::Failed) return status(500);
  return status(200);
}

}  // namespace

std::string send_message_body(std::int64_t chat_id, std::string_view approval_id, std::string_view description,
                              const std::optional<std::string>& explanation) {
  std::string text = "Approval required\n\n";
  text += description;
  if (explanation) {
    text += "\n\nReason: ";
    text += *explanation;
  }
  nlohmann::json button_approve = {{"callback_data", fmt::format("{}:approve", approval_id)},
                                   {"text", "\u2705 Approve"}};
  nlohmann::json button_deny = {{"callback_data", fmt::format("{}:deny", approval_id)}, {"text", "\u274c Deny"}};
  nlohmann::json body;
  body["chat_id"] = chat_id;
  body["reply_markup"]["inline_keyboard"] = nlohmann::json::array({nlohmann::json::array({button_approve, button_deny})});
  body["text"] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BindAddress::display() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<BindAddress, std::string> parse_bind(std::string_view text) {
  std::string_view host, port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string(kAddrSyntax));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kAddrSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return std::unexpected(std::string(kAddrSyntax));
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return std::unexpected(std::string(kAddrSyntax));
  }
  return BindAddress{h, p};
}

TelegramApprovalChannel::TelegramApprovalChannel(TelegramChannelConfig config, std::string api_base)
    : config_(std::move(config)),
      name_(config_.name.value_or(std::string(kTelegramChannelName))),
      api_base_(config_.api_base.value_or(std::move(api_base))) {}

bool usable_api_base(std::string_view base) { return base.starts_with("http://") || base.starts_with("https://"); }

std::expected<ApprovalChannelHandle, std::string> TelegramApprovalChannel::start(events::EventBusPtr bus) {
  if (!config_.secret_token || config_.secret_token->empty()) {
    return std::unexpected(fmt::format(fmt::runtime(kMissingSecret), name_));
  }
  if (config_.callback_path.empty() || config_.callback_path.front() != '/') {
    return std::unexpected(fmt::format(fmt::runtime(kBadCallbackPath), config_.callback_path));
  }
  auto addr = parse_bind(config_.bind);
  if (!addr) return std::unexpected(fmt::format(fmt::runtime(kInvalidBind), config_.bind, addr.error()));

  auto state = std::make_shared<CallbackState>(CallbackState{name_, *config_.secret_token, config_.chat_id, bus});
  auto server = std::make_shared<core::HttpServer>();
  server->route(
      "POST", config_.callback_path, [state](const core::ServerRequest& req) { return handle_callback(*state, req); },
      [state](const core::ServerRequest& head) { return check_callback_head(*state, head); });
  if (auto started = server->start(addr->host, addr->port); !started) {
    return std::unexpected(fmt::format(fmt::runtime(kBindFailed), addr->display(), started.error()));
  }
  bound_port_ = server->port();

  core::Task server_task([server](std::stop_token stop) {
    std::mutex mu;  // guards nothing: the wait below needs one
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    server->stop();
  });

  // Only the requests addressed to this channel; a burst of other events
  // cannot push one out.
  auto sub = std::make_shared<events::CatchUpSubscription>(bus, [name = name_](const events::Event& e) {
    const auto* req = e.kind.get_if<events::ApprovalRequested>();
    return req && req->channel == name;
  });
  std::string url = api_base_ + "/bot" + config_.bot_token + "/sendMessage";
  core::Task prompt_loop([sub, url = std::move(url), name = name_, chat_id = config_.chat_id](std::stop_token stop) {
    core::HttpClient client;
    while (true) {
      auto got = sub->recv(std::nullopt, stop);
      if (got.status != core::RecvStatus::Value) return;
      const events::Event& e = **got.value;
      const auto* req = e.kind.get_if<events::ApprovalRequested>();
      if (!req || req->channel != name) continue;
      // A failed or refused send is dropped: the request stays pending and
      // the orchestrator's deadline applies.
      (void)client.post_json(url, send_message_body(chat_id, req->approval_id, req->description, req->explanation),
                             {}, stop);
    }
  });

  ApprovalChannelHandle handle{name_, {}};
  handle.tasks.push_back(std::move(server_task));
  handle.tasks.push_back(std::move(prompt_loop));
  return handle;
}

}  // namespace velk::approval
