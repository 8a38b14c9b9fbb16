#include "approval/telegram.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/prompt_line.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "events/approval_waits.hpp"
#include "events/catch_up.hpp"

namespace velk::approval {
namespace {

constexpr std::string_view kAddrSyntax = "invalid socket address syntax";
constexpr std::uint64_t kLookupBatch = 1024;
// The longest the start waits for the Bot API to close one prompt an earlier
// process left open.
constexpr std::chrono::milliseconds kCloseLeftTimeout{10000};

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

// Length of valid UTF-8 `s` in UTF-16 code units, as the Bot API counts.
std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The longest prefix (`from_end`: suffix) of valid UTF-8 `s` of at most
// `units` UTF-16 code units.
std::string_view within_units(std::string_view s, std::size_t units, bool from_end) {
  std::size_t used = 0, i = 0;
  if (!from_end) {
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      const std::size_t len = std::max<std::size_t>(1, std::min(core::utf8_char_len(c), s.size() - i));
      const std::size_t u = c >= 0xF0 ? 2 : 1;
      if (used + u > units) break;
      used += u;
      i += len;
    }
    return s.substr(0, i);
  }
  std::size_t start = s.size();
  while (start > 0) {
    std::size_t k = start - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const std::size_t u = static_cast<unsigned char>(s[k]) >= 0xF0 ? 2 : 1;
    if (used + u > units) break;
    used += u;
    start = k;
  }
  return s.substr(start);
}

// `s` within `units` code units: whole when it fits, else its head and tail
// around kPromptCutMarker.
std::string cut_middle(std::string_view s, std::size_t units) {
  if (utf16_units(s) <= units) return std::string(s);
  const std::size_t total = char_count(s);
  // The marker at its widest (every character cut) bounds the room it takes.
  const std::size_t marker_units = utf16_units(fmt::format(fmt::runtime(kPromptCutMarker), total));
  const std::size_t room = units > marker_units ? units - marker_units : 0;
  const std::string_view head = within_units(s, room - room / 2, false);
  const std::string_view tail = within_units(s.substr(head.size()), room / 2, true);
  std::string out(head);
  out += fmt::format(fmt::runtime(kPromptCutMarker), total - char_count(head) - char_count(tail));
  out += tail;
  return out;
}

constexpr std::string_view kPromptHead = "Approval required\n\n";
constexpr std::string_view kReasonHead = "\n\nReason: ";

std::string prompt_text(std::string_view description, const std::optional<std::string>& explanation) {
  const std::string desc = core::is_valid_utf8(description) ? std::string(description) : core::to_utf8_lossy(description);
  std::optional<std::string> why;
  if (explanation) why = core::is_valid_utf8(*explanation) ? *explanation : core::to_utf8_lossy(*explanation);
  std::string reason = why ? std::string(kReasonHead) + *why : std::string();
  const std::size_t room = kMessageTextLimit - utf16_units(kPromptHead);
  const std::size_t d = utf16_units(desc), r = utf16_units(reason);
  if (d + r <= room) return std::string(kPromptHead) + desc + reason;
  // The one that takes less than half keeps it all; the other gets the rest.
  // Both past half: each gets half.
  const std::size_t reason_room = d <= room / 2 ? room - d : r <= room / 2 ? r : room / 2;
  if (r > reason_room) reason = std::string(kReasonHead) + cut_middle(*why, reason_room - utf16_units(kReasonHead));
  return std::string(kPromptHead) + cut_middle(desc, room - utf16_units(reason)) + reason;
}

// The API's answer for a line on standard error: quoted, on one line, the
// token masked should the answer repeat it.
std::string answer_text(std::string_view body, const std::string& token) {
  // Masked before the quote is cut, so that no part of the token is left.
  std::string masked(body);
  if (!token.empty()) {
    for (std::size_t at = masked.find(token); at != std::string::npos; at = masked.find(token, at + kTokenMask.size()))
      masked.replace(at, token.size(), kTokenMask);
  }
  return core::one_line(core::quote_peer_body(masked));
}

// The prompts of a channel that are still open in the chat (their buttons
// not yet taken away), kept in a file beside the store's database, one JSON
// object a line, so that a later start closes what a process that died left
// open. Without a database file they are kept in memory only.
class OpenPrompts {
 public:
  struct Prompt {
    std::string approval_id;
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    std::string stream_id;
    std::string text;  // as sent
  };

  OpenPrompts(const events::EventStorePtr& store, std::string_view channel) {
    if (!store) return;
    auto path = events::beside_database(*store, fmt::format(".telegram-{}.prompts", core::sha256_hex(channel).substr(0, 16)));
    if (path) path_ = std::move(*path);
  }

  // The prompts an earlier process left open, read once at the start.
  std::vector<Prompt> read_left() {
    std::lock_guard lock(mu_);
    std::vector<Prompt> out;
    if (path_.empty()) return out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      Prompt p;
      try {
        p.approval_id = j.at("approval_id").get<std::string>();
        p.chat_id = j.at("chat_id").get<std::int64_t>();
        p.message_id = j.at("message_id").get<std::int64_t>();
        p.stream_id = j.at("stream_id").get<std::string>();
        p.text = j.value("text", std::string());
      } catch (const nlohmann::json::exception&) {
        continue;  // a torn or foreign line: nothing to close
      }
      out.push_back(std::move(p));
    }
    open_ = out;
    return out;
  }

  void add(Prompt p) {
    std::lock_guard lock(mu_);
    open_.push_back(std::move(p));
    write();
  }

  // The open prompt of the request.
  std::optional<Prompt> find(std::string_view approval_id) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(open_.begin(), open_.end(), [&](const Prompt& p) { return p.approval_id == approval_id; });
    if (it == open_.end()) return std::nullopt;
    return *it;
  }

  // Takes the prompt of the request off the list.
  void remove(std::string_view approval_id) {
    std::lock_guard lock(mu_);
    const auto gone =
        std::erase_if(open_, [&](const Prompt& p) { return p.approval_id == approval_id; });
    if (gone > 0) write();
  }

 private:
  // The whole list, written beside and moved into place: a crash leaves the
  // old list or the new one.
  void write() {
    if (path_.empty()) return;
    std::string text;
    for (const Prompt& p : open_) {
      nlohmann::json j = {{"approval_id", p.approval_id}, {"chat_id", p.chat_id}, {"message_id", p.message_id},
                          {"stream_id", p.stream_id}, {"text", p.text}};
      text += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      text += "\n";
    }
    std::filesystem::path next = path_;
    next += ".next";
    {
      std::ofstream out(next, std::ios::binary | std::ios::trunc);
      if (!out) return;
      out << text;
      if (!out.flush()) return;
    }
    std::error_code ec;
    std::filesystem::rename(next, path_, ec);
  }

  std::mutex mu_;
  std::filesystem::path path_;
  std::vector<Prompt> open_;
};

// What became of a request, said on its prompt when the prompt is closed.
std::string outcome_text(const events::Event& decision) {
  if (const auto* g = decision.kind.get_if<events::ApprovalGranted>())
    return fmt::format(fmt::runtime(kPromptApproved), g->decided_by);
  if (const auto* d = decision.kind.get_if<events::ApprovalDenied>()) {
    if (d->reason) return fmt::format(fmt::runtime(kPromptDeniedWhy), d->decided_by, *d->reason);
    return fmt::format(fmt::runtime(kPromptDenied), d->decided_by);
  }
  return std::string(kPromptRunEnded);
}

// editMessageText of a prompt: its text with what became of it below, and
// no buttons left.
std::string edit_message_body(const OpenPrompts::Prompt& p, std::string_view outcome) {
  const std::string below = "\n\n" + std::string(outcome);
  const std::size_t room = kMessageTextLimit - std::min(kMessageTextLimit, utf16_units(below));
  std::string text = cut_middle(p.text.empty() ? std::string(kPromptHead) : p.text, room);
  text += below;
  nlohmann::json body;
  body["chat_id"] = p.chat_id;
  body["message_id"] = p.message_id;
  body["text"] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Closes the open prompt of a request in the chat: says what became of the
// request and takes its buttons away, then takes it off the list. A failure
// is said once and the prompt is not tried again; a close cut short by the
// channel's stop leaves it on the list, for the next start to close.
void close_prompt(const core::HttpClient& client, const std::string& base, OpenPrompts& prompts,
                  std::string_view approval_id, const std::string& outcome, const std::string& name,
                  const std::string& token, std::stop_token stop) {
  const auto p = prompts.find(approval_id);
  if (!p) return;
  auto edited = client.post_json(base + "editMessageText", edit_message_body(*p, outcome), {}, stop);
  if (!edited && edited.error().kind == core::HttpErrorKind::Cancelled) return;
  prompts.remove(approval_id);
  if (!edited) {
    core::console_write(stderr, fmt::format(fmt::runtime(kPromptNotClosedLine), core::one_line(name),
                                            core::one_line(p->approval_id), core::one_line(edited.error().text())));
  } else if (edited->status < 200 || edited->status > 299) {
    core::console_write(stderr,
                        fmt::format(fmt::runtime(kPromptNotClosedLine), core::one_line(name),
                                    core::one_line(p->approval_id),
                                    fmt::format("HTTP {}: {}", edited->status, answer_text(edited->body, token))));
  }
}

// At the start: closes what an earlier process left open. A decided request
// says its decision; one whose run has ended says so. A request a live
// process still waits for stays open.
void close_left_prompts(OpenPrompts& prompts, const events::EventBusPtr& bus, const std::string& base,
                        const std::string& name, const std::string& token) {
  std::vector<OpenPrompts::Prompt> left = prompts.read_left();
  if (left.empty()) return;
  const auto& store = bus->store();
  if (!store) return;
  core::HttpClient client(core::HttpClientOptions{.timeout = kCloseLeftTimeout});
  for (const OpenPrompts::Prompt& p : left) {
    std::optional<events::Event> decision = stored_decision(*store, p.stream_id, p.approval_id);
    if (!decision && events::approval_waited_for(*store, p.approval_id)) continue;
    close_prompt(client, base, prompts, p.approval_id,
                 decision ? outcome_text(*decision) : std::string(kPromptRunEnded), name, token, {});
  }
}

}  // namespace

std::string send_message_body(std::int64_t chat_id, std::string_view approval_id, std::string_view description,
                              const std::optional<std::string>& explanation) {
  std::string text = prompt_text(description, explanation);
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

  // The requests addressed to this channel, and the decisions that close
  // their prompts; a burst of other events cannot push one out.
  auto sub = std::make_shared<events::CatchUpSubscription>(bus, [name = name_](const events::Event& e) {
    if (const auto* req = e.kind.get_if<events::ApprovalRequested>()) return req->channel == name;
    return e.kind.get_if<events::ApprovalGranted>() || e.kind.get_if<events::ApprovalDenied>();
  });
  auto prompts = std::make_shared<OpenPrompts>(bus->store(), name_);
  const std::string base = api_base_ + "/bot" + config_.bot_token + "/";
  close_left_prompts(*prompts, bus, base, name_, config_.bot_token);
  core::Task prompt_loop([sub, prompts, base, bus, name = name_, chat_id = config_.chat_id,
                          token = config_.bot_token](std::stop_token stop) {
    core::HttpClient client;
    auto close = [&](const std::string& approval_id, const std::string& outcome) {
      close_prompt(client, base, *prompts, approval_id, outcome, name, token, stop);
    };
    while (true) {
      auto got = sub->recv(std::nullopt, stop);
      if (got.status != core::RecvStatus::Value) return;
      const events::Event& e = **got.value;
      const auto* req = e.kind.get_if<events::ApprovalRequested>();
      if (!req) {
        // A decision: its prompt, if one is open, is closed.
        const auto* g = e.kind.get_if<events::ApprovalGranted>();
        const auto* d = e.kind.get_if<events::ApprovalDenied>();
        const std::string& id = g ? g->approval_id : d->approval_id;
        close(id, outcome_text(e));
        continue;
      }
      if (req->channel != name) continue;
      // Only a request of this process is sent. One read back from the store
      // (offered again after its run ended, or carried in from another
      // process) is not: nobody here would carry out the answer, and a live
      // run elsewhere has its own channel ask. Where the store cannot tell
      // processes apart (no database file), every request is sent.
      const auto& store = bus->store();
      if (!bus->published_here(e.id) && !events::approval_waited_here(req->approval_id) && store &&
          events::beside_database(*store, ""))
        continue;
      // A failed or refused send is said once: the request stays pending and
      // the orchestrator's deadline applies.
      std::string body = send_message_body(chat_id, req->approval_id, req->description, req->explanation);
      auto sent = client.post_json(base + "sendMessage", body, {}, stop);
      if (!sent) {
        if (sent.error().kind == core::HttpErrorKind::Cancelled) return;
        core::console_write(stderr, fmt::format(fmt::runtime(kPromptNotSentLine), core::one_line(name),
                                                core::one_line(req->approval_id), core::one_line(sent.error().text())));
      } else if (sent->status < 200 || sent->status > 299) {
        core::console_write(stderr, fmt::format(fmt::runtime(kPromptRefusedLine), core::one_line(name),
                                                core::one_line(req->approval_id), sent->status,
                                                answer_text(sent->body, token)));
      } else {
        // Kept open until its request is decided; an answer without a
        // message id cannot be closed later.
        auto answer = nlohmann::json::parse(sent->body, nullptr, false);
        const nlohmann::json* id = nullptr;
        if (answer.is_object()) {
          if (auto r = answer.find("result"); r != answer.end() && r->is_object()) {
            if (auto m = r->find("message_id"); m != r->end() && m->is_number_integer()) id = &*m;
          }
        }
        if (id) {
          prompts->add({req->approval_id, chat_id, id->get<std::int64_t>(), req->stream_id,
                        nlohmann::json::parse(body, nullptr, false).value("text", std::string())});
          // Decided while the prompt was on its way: closed at once.
          if (store) {
            if (auto decision = stored_decision(*store, req->stream_id, req->approval_id)) {
              close(req->approval_id, outcome_text(*decision));
            }
          }
        }
      }
    }
  });

  ApprovalChannelHandle handle{name_, {}};
  handle.tasks.push_back(std::move(server_task));
  handle.tasks.push_back(std::move(prompt_loop));
  return handle;
}

}  // namespace velk::approval
