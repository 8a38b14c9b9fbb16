#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "../rezu/test_bus.hpp"
#include "../support/raw_socket.hpp"
#include "../support/stand_in_server.hpp"
#include "approval/service.hpp"
#include "approval/telegram.hpp"
#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "rezu/orchestrator.hpp"

using namespace std::chrono_literals;
using namespace velk;

namespace {

// Part of the path of a Bot API call, so the tests also search error texts and standard error for
// it: it must not show there.
constexpr const char* kToken = "123456:SECRET-BOT-TOKEN";
// The channel expects this value in the X-Telegram-Bot-Api-Secret-Token header of a callback.
constexpr const char* kSecret = "hook-secret";
// Telegram gives groups negative ids, so the sign has to survive both in the message sent and in
// the comparison with a click's chat.
constexpr std::int64_t kChat = -100200300;

// Port 0 lets the system choose a free port, which bound_port() then tells. The callback path is
// left at its default, the one Fixture::post uses.
approval::TelegramChannelConfig channel_config(std::string bind = "127.0.0.1:0") {
  approval::TelegramChannelConfig c;
  c.name = "telegram";
  c.bot_token = kToken;
  c.chat_id = kChat;
  c.bind = std::move(bind);
  c.secret_token = kSecret;
  return c;
}

// The event's own stream and its stream_id are both "pipeline-p", so requests and their decisions
// land in one stream and can be counted together.
events::Event request_event(const std::string& id, const std::string& channel, const core::Uuid& corr,
                            std::optional<std::string> explanation = std::nullopt) {
  auto e = events::Event::create("pipeline-p", events::ApprovalRequested{.approval_id = id,
                                                                         .stream_id = "pipeline-p",
                                                                         .description = "Sub-agent spawn requires approval",
                                                                         .explanation = std::move(explanation),
                                                                         .channel = channel},
                                 "orchestrator");
  e.correlation_id = corr;
  return e;
}

// Builds the update Telegram posts when a button is pressed. The data is the approval id, a colon
// and the action, as in "ap-1:approve"; a null username leaves that field out, as for a user who
// has none.
std::string click(const std::string& data, std::int64_t chat = kChat, const char* username = "alice") {
  nlohmann::json from = nlohmann::json::object({{"id", 7}});
  if (username) from["username"] = username;
  nlohmann::json body = {{"update_id", 1},
                         {"callback_query",
                          {{"id", "cb1"}, {"data", data}, {"from", from}, {"message", {{"chat", {{"id", chat}}}}}}}};
  return body.dump();
}

struct Fixture {
  velk::testing::ProxyEnvGuard no_proxy;
  velk::testing::StandInServer bot_api;
  velk::testing::TestBus tb;
  approval::TelegramApprovalChannel channel{channel_config(), bot_api.base_url()};
  std::optional<approval::ApprovalChannelHandle> handle;
  // Optional so that the destructor can drop the client, and with it the open connections, ahead
  // of the other members.
  std::optional<core::HttpClient> client{std::in_place};

  // A constructor can't use ASSERT, so a failed start leaves the handle empty and each test checks
  // it before going on.
  Fixture() {
    auto h = channel.start(tb.bus());
    EXPECT_TRUE(h) << (h ? "" : h.error());
    if (h) handle = std::move(*h);
  }
  ~Fixture() {
    client.reset();  // closes kept-alive connections, so the server stops at once
    // Ends the channel's tasks while the channel, bus and server are still alive, as members are
    // destroyed only after this body.
    if (handle) approval::stop_approval_channels(std::move(*handle));
  }
  // Sends one callback and returns its status, or -1 when no response came. A secret of nullopt
  // leaves the header out altogether, which is not the same as sending a wrong one.
  int post(const std::string& body, std::optional<std::string> secret = kSecret,
           std::string content_type = "application/json", std::string path = "/telegram/callback",
           std::string method = "POST") {
    core::HttpRequest req{method, "http://127.0.0.1:" + std::to_string(channel.bound_port()) + path, {}, body};
    req.headers.push_back({"Content-Type", content_type});
    if (secret) req.headers.push_back({"X-Telegram-Bot-Api-Secret-Token", *secret});
    auto res = client->send(req);
    return res ? res->status : -1;
  }
  // Counts grants and denials alike; each comparison adds 0 or 1.
  std::size_t decisions() const {
    std::size_t n = 0;
    for (const auto& e : tb.stream("pipeline-p")) {
      n += e.kind.is<events::ApprovalGranted>() || e.kind.is<events::ApprovalDenied>();
    }
    return n;
  }
};

}  // namespace

TEST(TelegramChannel, RequestBecomesSendMessage) {
  Fixture f;
  ASSERT_TRUE(f.handle);
  EXPECT_EQ(f.handle->name, "telegram");
  EXPECT_EQ(f.handle->tasks.size(), 2u);
  core::Uuid corr = core::Uuid::new_v4();
  ASSERT_TRUE(f.tb.bus()->publish(request_event("other", "ops", corr)));  // not ours
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-1", "telegram", corr, "rm -rf build")));
  ASSERT_TRUE(f.bot_api.wait_for_requests(1, 5s));
  // Leaves time for a message wrongly sent for the "ops" request to arrive before the count is
  // checked.
  std::this_thread::sleep_for(50ms);
  auto got = f.bot_api.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  // Comparing the exact text works because nlohmann::json writes object keys in sorted order by
  // default.
  EXPECT_EQ(got[0].body,
            "{\"chat_id\":-100200300,\"reply_markup\":{\"inline_keyboard\":[[{\"callback_data\":\"ap-1:approve\","
            "\"text\":\"\u2705 Approve\"},{\"callback_data\":\"ap-1:deny\",\"text\":\"\u274c Deny\"}]]},"
            "\"text\":\"Approval required\\n\\nSub-agent spawn requires approval\\n\\nReason: rm -rf build\"}");
  // A refused send records nothing; the loop goes on with the next request.
  f.bot_api.set_default({.status = 500, .body = "{\"ok\":false}"});
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-2", "telegram", corr)));
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-3", "telegram", corr)));
  ASSERT_TRUE(f.bot_api.wait_for_requests(3, 5s));
  // The third request received is already ap-3, so the refused ap-2 was not sent again ahead of
  // it.
  EXPECT_NE(f.bot_api.received()[2].body.find("ap-3:approve"), std::string::npos);
  // These are the four requests published here; neither a sent nor a refused message adds an
  // event.
  EXPECT_EQ(f.tb.stream("pipeline-p").size(), 4u);
  // Without an explanation the text ends after the description, with no empty "Reason:" part.
  EXPECT_EQ(approval::send_message_body(1, "x", "d", std::nullopt),
            "{\"chat_id\":1,\"reply_markup\":{\"inline_keyboard\":[[{\"callback_data\":\"x:approve\",\"text\":"
            "\"\u2705 Approve\"},{\"callback_data\":\"x:deny\",\"text\":\"\u274c Deny\"}]]},"
            "\"text\":\"Approval required\\n\\nd\"}");
}

// The checks read the stream right after each post returns, so a click's decision has to be
// recorded before the click is answered.
TEST(TelegramChannel, GenuineClicksPublishDecisions) {
  Fixture f;
  ASSERT_TRUE(f.handle);
  core::Uuid corr = core::Uuid::new_v4();
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-1", "telegram", corr)));
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-2", "telegram", corr)));
  EXPECT_EQ(f.post(click("ap-1:approve")), 200);
  EXPECT_EQ(f.post(click("ap-2:deny", kChat, nullptr)), 200);
  auto events = f.tb.stream("pipeline-p");
  // Two requests, then two decisions in the order of the clicks, which is why the checks below use
  // indexes 2 and 3.
  ASSERT_EQ(events.size(), 4u);
  const auto& granted = *events[2].kind.get_if<events::ApprovalGranted>();
  EXPECT_EQ(granted.approval_id, "ap-1");
  EXPECT_EQ(granted.stream_id, "pipeline-p");
  EXPECT_EQ(granted.decided_by, "telegram:alice");
  // The id comes from the request, as the click itself carries none.
  EXPECT_EQ(events[2].correlation_id, corr);
  EXPECT_EQ(events[2].source, "approval_channel");
  const auto& denied = *events[3].kind.get_if<events::ApprovalDenied>();
  EXPECT_EQ(denied.approval_id, "ap-2");
  // This click had no username, so only the channel type is named.
  EXPECT_EQ(denied.decided_by, "telegram");
  EXPECT_EQ(events[3].correlation_id, corr);
  // A second click is answered and records nothing: one request, one decision.
  EXPECT_EQ(f.post(click("ap-1:approve")), 200);
  // The opposite action on a decided request must not overturn it either.
  EXPECT_EQ(f.post(click("ap-1:deny")), 200);
  EXPECT_EQ(f.decisions(), 2u);
}

TEST(TelegramChannel, ForgedOrForeignCallbacksPublishNothing) {
  Fixture f;
  ASSERT_TRUE(f.handle);
  core::Uuid corr = core::Uuid::new_v4();
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-1", "telegram", corr)));
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-ops", "ops", corr)));
  struct Row {
    // The content type comes last and has a default, so a row names it only when it is not JSON.
    std::string what, body;
    std::optional<std::string> secret;
    int status;
    std::string content_type = "application/json";
  };
  // A wrong content type gives 415 even with a wrong secret, so it is judged first; a missing or
  // wrong secret gives 401. With both in order, broken JSON gives 400 and an id this channel does
  // not know gives 404. Valid JSON that is no usable click for this chat is answered 200 and
  // ignored.
  const Row rows[] = {
      {"no secret", click("ap-1:approve"), std::nullopt, 401},
      {"wrong secret", click("ap-1:approve"), std::string("guess"), 401},
      {"secret prefix", click("ap-1:approve"), std::string("hook-secre"), 401},
      {"wrong chat", click("ap-1:approve", 999), kSecret, 200},
      {"unknown id", click("nope:approve"), kSecret, 404},
      {"other channel's request", click("ap-ops:approve"), kSecret, 404},
      // The secret is judged on the head, before the body is read.
      {"malformed JSON, wrong secret", "{\"callback_query\":", std::string("guess"), 401},
      {"malformed JSON", "{\"callback_query\":", kSecret, 400},
      {"not JSON, wrong secret", click("ap-1:approve"), std::string("guess"), 415, "text/plain"},
      {"not JSON", click("ap-1:approve"), kSecret, 415, "text/plain"},
      {"capital action", click("ap-1:Approve"), kSecret, 200},
      {"no action", click("ap-1"), kSecret, 200},
      {"not a click", R"({"update_id":2,"message":{"text":"hi"}})", kSecret, 200},
      {"no chat", R"({"callback_query":{"data":"ap-1:approve"}})", kSecret, 200},
      {"array body", "[1,2]", kSecret, 200},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(f.post(r.body, r.secret, r.content_type), r.status) << r.what;
  }
  // The right path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(f.post(click("ap-1:approve"), kSecret, "application/json", "/telegram/callback", "GET"), 405);
  EXPECT_EQ(f.post(click("ap-1:approve"), kSecret, "application/json", "/other"), 404);
  // One count after all rows is enough: ap-1 is still open throughout, so a decision let through
  // by any of them would show here.
  EXPECT_EQ(f.decisions(), 0u);
}

// A callback that fails the content type or the secret is answered on its
// head: a raw socket sends the head of a large upload and none of its body.
TEST(TelegramChannel, CallbacksAreRefusedOnTheirHead) {
  Fixture f;
  ASSERT_TRUE(f.handle);
  struct Row {
    std::string headers, status;
  };
  // The last row carries the right secret, so its 415 is due to the content type alone.
  const Row rows[] = {
      {"Content-Type: application/json\r\n", "HTTP/1.1 401"},
      {"Content-Type: application/json\r\nX-Telegram-Bot-Api-Secret-Token: guess\r\n", "HTTP/1.1 401"},
      {"Content-Type: text/plain\r\nX-Telegram-Bot-Api-Secret-Token: hook-secret\r\n", "HTTP/1.1 415"},
  };
  for (const Row& r : rows) {
    int fd = velk::testing::connect_loopback(f.channel.bound_port());
    // Announces a million bytes of body and sends none: a server that waited for the body would
    // not answer within the time allowed.
    ASSERT_TRUE(velk::testing::send_text(
        fd, "POST /telegram/callback HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n" + r.headers + "\r\n"));
    auto reply = velk::testing::read_reply(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(reply.text.starts_with(r.status)) << r.headers << reply.text;
    // The connection has to end here, because body bytes still to come could otherwise be read as
    // the next request.
    EXPECT_TRUE(reply.closed) << r.headers;
  }
}

TEST(TelegramChannel, StartRefusals) {
  velk::testing::TestBus tb;
  struct Row {
    approval::TelegramChannelConfig cfg;
    std::string error_prefix;
  };
  // Starts from a configuration that works and changes one thing, so each refusal has a single
  // cause.
  auto with = [](auto change) {
    approval::TelegramChannelConfig c = channel_config();
    change(c);
    return c;
  };
  // Holds a port for the whole test, so that the last row tries to bind an address already in use.
  core::HttpServer occupier;
  ASSERT_TRUE(occupier.start("127.0.0.1", 0));
  std::string used = "127.0.0.1:" + std::to_string(occupier.port());
  // Host names are not looked up: "gateway:8088" is refused as bad syntax, just like an address
  // without a port.
  const Row rows[] = {
      {with([](auto& c) { c.secret_token.reset(); }), "telegram channel 'telegram' needs a non-empty secret_token"},
      {with([](auto& c) { c.secret_token = ""; }), "telegram channel 'telegram' needs a non-empty secret_token"},
      {with([](auto& c) { c.bind = "gateway:8088"; }), "invalid bind 'gateway:8088': invalid socket address syntax"},
      {with([](auto& c) { c.bind = "127.0.0.1"; }), "invalid bind '127.0.0.1': invalid socket address syntax"},
      {with([](auto& c) { c.callback_path = "hook"; }), "invalid callback_path 'hook'"},
      {with([&](auto& c) { c.bind = used; }), "failed to bind " + used + ": "},
  };
  for (const Row& r : rows) {
    approval::TelegramApprovalChannel ch(r.cfg, "http://127.0.0.1:9");
    auto h = ch.start(tb.bus());
    ASSERT_FALSE(h) << r.error_prefix;
    // Only the start is compared, as the bind error goes on with a reason after the colon.
    EXPECT_EQ(h.error().substr(0, r.error_prefix.size()), r.error_prefix);
    EXPECT_EQ(h.error().find(kToken), std::string::npos);
  }
  EXPECT_TRUE(approval::parse_bind("[::1]:8088"));
  EXPECT_EQ(approval::parse_bind("[::1]:8088")->display(), "[::1]:8088");
  EXPECT_EQ(approval::parse_bind("127.0.0.1:8088")->display(), "127.0.0.1:8088");
  // Ports end at 65535.
  EXPECT_FALSE(approval::parse_bind("127.0.0.1:70000"));
  // An IPv6 address needs brackets, since its own colons can't be told from the one before the
  // port.
  EXPECT_FALSE(approval::parse_bind("::1:80"));
}

// A request raised before this process started reaches the chat through the
// start-up replay, which runs right after the channel has started.
TEST(TelegramChannel, ReplayedRequestReachesTheChat) {
  // Built by hand instead of with Fixture, because the request must be in the store before the
  // channel starts.
  velk::testing::ProxyEnvGuard no_proxy;
  velk::testing::StandInServer bot_api;
  velk::testing::TestBus tb;
  auto old = request_event("ap-9", "telegram", core::Uuid::new_v4());
  old.timestamp.seconds -= 10;
  // Goes to the store and not over the bus, so the channel can learn of it only from the replay.
  ASSERT_TRUE(tb.store().append(old));
  approval::TelegramApprovalChannel channel(channel_config(), bot_api.base_url());
  // Started before the replay, which offers the request only to those already listening.
  auto handle = channel.start(tb.bus());
  ASSERT_TRUE(handle);
  auto report = approval::replay_pending_approvals(tb.bus(), 300s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->redelivered, std::vector<std::string>{"ap-9"});
  ASSERT_TRUE(bot_api.wait_for_requests(1, 5s));
  EXPECT_NE(bot_api.received()[0].body.find("ap-9:approve"), std::string::npos);
  approval::stop_approval_channels(std::move(*handle));
}

// A tool call that needs a person reaches the chat with its arguments, and
// the click decides it.
TEST(TelegramChannel, ToolCallRequestShowsTheCallInTheChat) {
  Fixture f;
  ASSERT_TRUE(f.handle);
  auto policy = std::make_shared<const policy::CommandPolicy>(policy::PolicySettings{});
  rezu::OrchestratorHandle orchestrator{std::make_shared<const rezu::Orchestrator>(rezu::FileWriteSettings{}, "/p", policy),
                                        f.tb.bus()};
  // The space after the colon is there on purpose: the message below shows the arguments written
  // anew without it, with the quotes and the line break still escaped.
  const std::string arguments = R"({"text": "one \"two\"\nthree"})";
  rezu::EvaluateRequest req{"pipeline-p", core::Uuid::new_v4(), "telegram", 10s, "count_words",
                            std::pair{std::string("count_words"), arguments}};
  // Written by the asking thread and read only after the join, so it needs no lock.
  std::optional<rezu::ApprovalOutcome> outcome;
  // The evaluation blocks until someone decides, so it runs on a thread of its own while the test
  // plays the person in the chat.
  std::jthread asking([&] { outcome = rezu::evaluate(orchestrator, rezu::CallCustomTool{"count_words", arguments}, req); });
  ASSERT_TRUE(f.bot_api.wait_for_requests(1, 5s));
  const auto sent = nlohmann::json::parse(f.bot_api.received()[0].body);
  EXPECT_EQ(sent["text"], "Approval required\n\nTool 'count_words' requires approval\n\n"
                          "Reason: count_words {\"text\":\"one \\\"two\\\"\\nthree\"}");
  // Taken from the message that was sent rather than put together here, which shows that the
  // button's own data leads back to the request. The first button is Approve.
  const std::string approve = sent["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
  EXPECT_EQ(f.post(click(approve)), 200);
  asking.join();
  EXPECT_EQ(outcome, (rezu::ApprovalOutcome{rezu::ApprovalOutcome::Kind::Approved, {}, true}));
}

namespace {

// Counts UTF-16 code units from UTF-8 bytes: continuation bytes are skipped, and a lead byte from
// 0xF0 on starts a four-byte character, which takes two units. So "é" (C3 A9) counts 1 and U+1F600
// (F0 9F 98 80) counts 2.
std::size_t utf16_units(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

// Counts code points, the unit the cut markers use: U+1F600 is 1 here but 2 in utf16_units.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The unit may be several bytes long, such as "é", which std::string's own fill constructor can't
// repeat.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// `text` with each cut marker taken out, and the characters the markers say they cut.
std::pair<std::string, std::size_t> without_markers(std::string text) {
  // Must match the marker wording of send_message_body exactly, or no marker is found and the cut
  // count stays 0.
  const std::string open = "\n[… ", close = " characters cut to fit a Telegram message …]\n";
  std::size_t cut = 0;
  // Loops because the description and the reason may each have been cut. Every marker found is
  // erased, so the search can start from the front again.
  for (std::size_t at; (at = text.find(open)) != std::string::npos;) {
    const std::size_t end = text.find(close, at);
    // Without its closing part a marker can't be erased, and the search would find it again
    // without end.
    if (end == std::string::npos) break;
    cut += std::stoul(text.substr(at + open.size(), end - at - open.size()));
    text.erase(at, end + close.size() - at);
  }
  return {text, cut};
}

}  // namespace

// A prompt past the Bot API's 4,096 characters (UTF-16 code units) is cut in
// the middle to fit, both ends kept, and says how much it left out; one that
// fits is sent whole.
TEST(TelegramChannel, LongPromptIsCutToFitAndSaysSo) {
  // The heading is 17 characters and two line breaks, so this description fills the message to the
  // last unit and the next case, one letter longer, is the shortest that must be cut.
  const std::string fits = repeat("a", approval::kMessageTextLimit - 19);  // 19: "Approval required\n\n"
  // The 3,000 astral characters make a description of 3,008 characters but 6,008 UTF-16 units, so
  // that case is cut only if units are counted. The last case has both parts too long.
  struct Case {
    std::string description;
    std::optional<std::string> explanation;
    bool cut;
  } cases[] = {
      {fits, std::nullopt, false},
      {fits + "b", std::nullopt, true},
      {"HEAD" + repeat("x", 6000) + "TAIL", std::nullopt, true},
      // Astral characters count twice.
      {"HEAD" + repeat("\U0001F600", 3000) + "TAIL", std::nullopt, true},
      // A long tool-call argument in the reason: the description stays whole.
      {"Tool 'broadcast' requires approval", "broadcast {\"message\":\"" + repeat("é", 6000) + "END\"}", true},
      {"HEAD" + repeat("y", 5000) + "TAIL", "START" + repeat("z", 5000) + "STOP", true},
  };
  for (const auto& c : cases) {
    const auto body = nlohmann::json::parse(approval::send_message_body(1, "ap", c.description, c.explanation));
    const std::string text = body["text"];
    // The message as it would read uncut, against which the sent text is measured.
    std::string full = "Approval required\n\n" + c.description;
    if (c.explanation) full += "\n\nReason: " + *c.explanation;
    SCOPED_TRACE(full.substr(0, 60));
    EXPECT_LE(utf16_units(text), approval::kMessageTextLimit);
    if (!c.cut) {
      EXPECT_EQ(text, full);
      continue;
    }
    auto [kept, cut] = without_markers(text);
    EXPECT_GT(cut, 0u);
    // What is left plus what the markers claim must make up the full text, so a wrong count in a
    // marker, or a character split in two, breaks the sum.
    EXPECT_EQ(chars(kept) + cut, chars(full));
    // Both ends of what was cut are shown.
    EXPECT_TRUE(text.starts_with(full.substr(0, 23)));
    // The last four bytes are plain ASCII in each cut case, such as "TAIL" or "STOP". The 23 bytes
    // checked at the front are the 19 of the heading and the first four of the description.
    EXPECT_TRUE(text.ends_with(full.substr(full.size() - 4)));
    if (c.explanation) EXPECT_NE(text.find("\n\nReason: "), std::string::npos);
    // A description under 100 bytes must stand unbroken right before the reason, so the whole cut
    // has to come out of the reason.
    if (c.explanation && c.description.size() < 100) EXPECT_NE(text.find(c.description + "\n\nReason: "), std::string::npos);
  }
}

// A prompt the Bot API refuses is said once on standard error with the API's
// answer, the token masked; the loop goes on with the next request.
TEST(TelegramChannel, RefusedPromptIsSaidOnceWithoutTheToken) {
  Fixture f;
  ASSERT_TRUE(f.handle);
  // The answer repeats the token on purpose, so that printing it as received would give the token
  // away.
  const std::string answer = std::string(R"({"ok":false,"error_code":403,"description":"Forbidden: bot can't )") +
                             R"(initiate conversation with a user","echo":")" + kToken + "\"}";
  f.bot_api.set_default({.status = 200, .body = R"({"ok":true})"});
  // The queued answer goes to the first prompt only; the one after it gets the default set above.
  f.bot_api.push({.status = 403, .body = answer});
  ::testing::internal::CaptureStderr();
  core::Uuid corr = core::Uuid::new_v4();
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-1", "telegram", corr)));
  ASSERT_TRUE(f.tb.bus()->publish(request_event("ap-2", "telegram", corr)));
  // Sent one after another: the line for the first is written before the second goes out.
  const bool both = f.bot_api.wait_for_requests(2, 5s);
  // Gives a second line, wrongly written for ap-2, time to appear before the capture ends.
  std::this_thread::sleep_for(100ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Checked only after the capture has ended: a failing ASSERT leaves the test at once and would
  // leave standard error captured.
  ASSERT_TRUE(both);
  std::string masked = answer;
  // Only the token is replaced; the rest of the API's answer must come through word for word.
  masked.replace(masked.find(kToken), std::string(kToken).size(), approval::kTokenMask);
  // Comparing the whole output, and not searching in it, also shows that the line came once and
  // that ap-2 caused none.
  EXPECT_EQ(err, fmt::format(fmt::runtime(approval::kPromptRefusedLine), "telegram", "ap-1", 403, masked));
  EXPECT_EQ(err.find(kToken), std::string::npos);
}
