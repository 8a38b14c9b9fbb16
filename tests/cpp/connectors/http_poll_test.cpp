// The HTTP polling connector: entries decoded from YAML, cycles run against
// a stand-in server on 127.0.0.1, events read back from the store, cursors
// kept in a real cursor database across restarts.
#include <map>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/yaml.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/http_poll.hpp"
#include "events/store/backend.hpp"
#include "support.hpp"
#include "../support/stand_in_server.hpp"

namespace velk::connectors {
namespace {

using testing::ConnectorFixture;
using testing::StandInServer;
using testing::user_text;

config::YamlValue yaml(std::string_view text) {
  auto v = config::parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(config::YamlValue{});
}

std::unique_ptr<HttpPollConnector> built(const std::string& entry) {
  auto b = build_http_poll(yaml(entry));
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error());
  if (!b) return nullptr;
  return std::unique_ptr<HttpPollConnector>(static_cast<HttpPollConnector*>(b->release()));
}

TEST(HttpPollBuild, RefusesBadEntries) {
  const std::string ex = "extract: {items: '$[*]', stream_id: $.s, content: $.c}\n";
  struct Case {
    std::string entry;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"", "missing field `url`"},
      {"extract: {items: $.a, stream_id: $.s, content: $.c}", "missing field `url`"},
      {"url: http://x", "missing field `extract`"},
      {"url: http://x\nextract:", "missing field `items`"},
      {"url: http://x\nextract: {content: $.c}", "missing field `items`"},
      {"url: http://x\nextract: {items: $.a, content: $.c}", "missing field `stream_id`"},
      {"url: http://x\nextract: {items: $.a, stream_id: $.c}", "missing field `content`"},
      {"url: http://x\nurl: http://y\n" + ex, "duplicate field `url`"},
      {"url: http://x\ncursor: {from_item: $.id}\n" + ex, "missing field `param`"},
      {"url: http://x\ncursor: {param: since}\n" + ex, "missing field `from_item`"},
      {"url: http://x\ncursor: {param: since, from_item: $.id, plus_one: yes please}\n" + ex, "invalid type: "},
      {"url: http://x\ninterval_secs: -1\n" + ex, "invalid type: integer `-1`, expected u64"},
      {"url: http://x\ninterval_secs: 0\n" + ex, "invalid configuration: interval_secs must be at least 1"},
      {"url: 5\n" + ex, "invalid type: integer `5`, expected a string"},
      {"url: http://x\nextract: {items: '$.result[', stream_id: $.s, content: $.c}",
       "invalid configuration: extract.items: invalid JSONPath '$.result[': "},
      {"url: http://x\ncursor: {param: since, from_item: 'id'}\n" + ex,
       "invalid configuration: cursor.from_item: invalid JSONPath 'id': "},
      {"url: http://x\nfilter: {'$.[': {equals: 1}}\n" + ex, "invalid configuration: filter: invalid JSONPath '$.[': "},
      {"url: http://x\nfilter: {$.state: open}\n" + ex, "data did not match any variant of untagged enum FilterRule"},
      {"url: http://x\nfilter: {$.state: {}}\n" + ex, "data did not match any variant of untagged enum FilterRule"},
  };
  for (const Case& c : cases) {
    auto b = build_http_poll(yaml(c.entry));
    ASSERT_FALSE(b.has_value()) << c.entry;
    EXPECT_TRUE(b.error().starts_with(c.error_prefix)) << c.entry << "\n -> " << b.error();
  }

  auto c = built("!tagged\ntype: http_poll\nurl: http://x\nheaders:\nfilter:\ncursor: {param: p, from_item: $.id}\n" +
                 ex);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->config().method, "GET");
  EXPECT_EQ(c->config().interval_secs, 5u);
  EXPECT_EQ(c->config().pipeline_input, "message");
  EXPECT_TRUE(c->config().headers.empty());
  EXPECT_TRUE(c->config().cursor->persist);
  EXPECT_FALSE(c->config().cursor->plus_one);
  EXPECT_EQ(c->name(), "http_poll");
}

TEST(HttpPollStart, MethodIsATokenTakenAsWritten) {
  ConnectorFixture fx;
  for (const std::string method : {"GE T", "", "GET\n"}) {
    nlohmann::json m = method;
    auto c = built("url: http://127.0.0.1:1/\nmethod: " + m.dump() +
                   "\nextract: {items: '$[*]', stream_id: $.s, content: $.c}");
    ASSERT_NE(c, nullptr);
    auto r = c->start("poller", fx.ctx());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid configuration: invalid HTTP method '" + method + "'");
  }
  auto lower = built("url: http://127.0.0.1:1/\nmethod: get\nextract: {items: '$[*]', stream_id: $.s, content: $.c}");
  auto started = lower->start("poller", fx.ctx());
  ASSERT_TRUE(started.has_value());
  started->cancel.request_stop();
  started->task.join();
}

TEST(HttpPollCursor, QueryParameterAndGreatestCandidate) {
  EXPECT_EQ(url_with_query_param("http://h/p", "since", "42"), "http://h/p?since=42");
  EXPECT_EQ(url_with_query_param("http://h/p?a=1", "since", "42"), "http://h/p?a=1&since=42");
  EXPECT_EQ(url_with_query_param("http://h/p?", "since", "42"), "http://h/p?since=42");
  EXPECT_EQ(url_with_query_param("http://h/p#top", "s n", "a&b=c/é"), "http://h/p?s+n=a%26b%3Dc%2F%C3%A9#top");

  auto path = core::JsonPath::parse("$.id");
  ASSERT_TRUE(path.has_value());
  struct Case {
    std::string items;
    bool plus_one;
    std::optional<std::string> cursor;
  };
  const Case cases[] = {
      {R"([{"id":9},{"id":10},{"id":8}])", false, "10"},
      {R"([{"id":9},{"id":10},{"id":8}])", true, "11"},
      {R"([{"id":"b"},{"id":"a"},{"id":"c"}])", false, "c"},
      {R"([{"id":"b"},{"id":"a"},{"id":"c"}])", true, "c"},
      {R"([{"id":"9"},{"id":10}])", false, "10"},
      {R"([{"id":-3},{"id":-12}])", true, "-2"},
      {R"([{"id":1.5},{"id":2.5}])", false, "2.5"},
      {R"([{"id":1.5},{"id":2}])", true, "3"},
      {R"([{"id":null},{"id":true},{"id":[1]},{}])", false, std::nullopt},
      {R"([{"id":18446744073709551615}])", true, "18446744073709551615"},
      {R"([])", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = nlohmann::json::parse(c.items);
    std::vector<const nlohmann::json*> items;
    for (const auto& i : doc) items.push_back(&i);
    EXPECT_EQ(cursor_from_items(items, *path, c.plus_one), c.cursor) << c.items << " plus_one=" << c.plus_one;
  }
}

// A poll task over a stand-in server, cycles run by hand.
struct Poller {
  testing::ProxyEnvGuard no_proxy;
  StandInServer server;
  ConnectorFixture fx;
  PollTask task;
  HeldItems held;  // what the store refused in the last cycles

  explicit Poller(const std::string& entry) {
    auto c = built("url: " + server.base_url() + "/items?limit=5\n" + entry);
    if (!c) return;
    auto paths = compile_poll_paths(c->config());
    task = PollTask{"poller", c->config(), std::make_shared<const CompiledPollPaths>(std::move(*paths)),
                    std::make_shared<const core::HttpClient>(), fx.bus, nullptr, {}};
  }
  PollCycle cycle(std::string body, const std::optional<std::string>& cursor = std::nullopt, int status = 200,
                  std::string content_type = "application/json") {
    server.push(testing::ScriptedReply{status, std::move(body), std::move(content_type)});
    return run_poll_cycle(task, cursor, held);
  }
};

TEST(HttpPollCycle, ItemsFilteredExtractedAndPublished) {
  Poller p(
      "method: POST\n"
      "headers: {X-Api-Key: k1}\n"
      "pipeline: triage\n"
      "extract: {items: '$.result[*]', stream_id: $.chat, content: $.text, user: $.from}\n"
      "cursor: {param: since, from_item: $.id}\n"
      "filter:\n"
      "  $.state: {equals: open}\n"
      "  $.tags[*]: {one_of: [urgent, high]}\n");
  const std::string answer = R"({"result":[
    {"id":3,"chat":"c1","text":"first","state":"open","tags":["low","urgent"]},
    {"id":9,"chat":"c1","text":"closed","state":"closed","tags":["urgent"]},
    {"id":4,"chat":7,"text":12.5,"state":"open","tags":["high"]},
    {"id":5,"text":"no stream","state":"open","tags":["high"]},
    {"id":6,"chat":"c2","text":null,"state":"open","tags":["high"]},
    {"id":7,"chat":"c2","text":{"z":1,"a":[true]},"state":"open","tags":["high"]}
  ]})";
  EXPECT_EQ(p.cycle(answer, "2"), "9");  // skipped items count for the cursor

  auto got = p.server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/items?limit=5&since=2");
  EXPECT_EQ(got[0].header("x-api-key"), "k1");

  auto events = p.fx.all();
  ASSERT_EQ(events.size(), 6u);
  const std::pair<std::string, std::string> expected[] = {{"c1", "first"}, {"7", "12.5"}, {"c2", R"({"a":[true],"z":1})"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const events::Event& msg = events[2 * i];
    const events::Event& req = events[2 * i + 1];
    EXPECT_EQ(msg.stream_id, expected[i].first);
    EXPECT_EQ(user_text(msg), expected[i].second);
    EXPECT_EQ(msg.source, "poller");
    EXPECT_EQ(msg.kind.get_if<events::UserMessageReceived>()->connector, "poller");
    ASSERT_TRUE(req.kind.is<events::PipelineRequested>());
    EXPECT_EQ(req.stream_id, msg.stream_id);
    EXPECT_EQ(req.correlation_id, msg.correlation_id);
    EXPECT_EQ(req.kind.get_if<events::PipelineRequested>()->inputs,
              (events::StringMap{{"message", expected[i].second}}));
  }
  EXPECT_NE(events[0].correlation_id, events[2].correlation_id);
}

TEST(HttpPollCycle, FailedCyclesPublishNothingAndSayWhy) {
  Poller p("extract: {items: '$.result[*]', stream_id: $.s, content: $.c}\ncursor: {param: since, from_item: $.id}\n");
  const std::string good = R"({"result":[{"id":1,"s":"a","c":"x"}]})";
  EXPECT_EQ(p.cycle(good, std::nullopt, 500), std::unexpected("the endpoint answered HTTP 500"));
  EXPECT_EQ(p.cycle("", std::nullopt, 204), std::unexpected("the answer is not JSON"));
  EXPECT_EQ(p.cycle("<html>hi</html>", std::nullopt, 200, "text/html"), std::unexpected("the answer is not JSON"));
  const std::string long_id(kCursorLimit + 1, '7');
  // The items of an answer whose cursor is refused are not published either.
  EXPECT_EQ(p.cycle(R"({"result":[{"id":1,"s":"a","c":"x"},{"id":")" + long_id + R"("}]})"),
            std::unexpected("the cursor value is longer than 4096 bytes"));
  EXPECT_EQ(p.cycle(R"({"other":[]})"), PollCycle(std::nullopt));  // no items: no failure
  // Past the bounds on an answer's items and bytes.
  std::string many = R"({"result":[{"id":1,"s":"a","c":"x"})";
  for (std::size_t i = 0; i < kPollItemLimit; ++i) many += ",0";
  EXPECT_EQ(p.cycle(many + "]}"), std::unexpected("the answer holds more than 1000000 items"));
  EXPECT_EQ(p.cycle(R"({"result":[{"id":1,"s":"a","c":")" + std::string(kPollResponseLimit, 'x') + "\"}]}"),
            std::unexpected("response body too large"));
  EXPECT_TRUE(p.fx.all().empty());
  EXPECT_EQ(p.server.received()[0].path, "/items?limit=5");

  // The items path selecting the array itself makes it one item.
  Poller whole("extract: {items: $.result, stream_id: '$[0].s', content: '$[0].c'}\n");
  EXPECT_EQ(whole.cycle(R"({"result":[{"s":"a","c":"x"},{"s":"b","c":"y"}]})"), std::nullopt);
  auto events = whole.fx.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(user_text(events[0]), "x");
}

// A run of failed polls is said when it begins, with the first reason, and
// when a poll works again, with its length; nothing between.
TEST(HttpPollHealth, SaysTheStartAndTheEndOfFailures) {
  std::vector<std::string> said;
  PollHealth health("tg\x1b[2J", [&said](std::string_view line) { said.emplace_back(line); });
  health.worked();
  health.failed("connection refused");
  health.failed("the endpoint answered HTTP 502");
  health.failed("connection refused");
  health.worked();
  health.worked();
  health.failed("a\nb");
  EXPECT_EQ(said, (std::vector<std::string>{
                      "connector 'tg\\x1b[2J' (http_poll): polling fails: connection refused\n",
                      "connector 'tg\\x1b[2J' (http_poll): polling works again after 3 failed poll(s)\n",
                      "connector 'tg\\x1b[2J' (http_poll): polling fails: a\\nb\n",
                  }));
}

// A row the store refuses is held, with every item after it, and published
// again in order once the store takes rows: each item's rows once, none lost.
TEST(HttpPollCycle, ItemsTheStoreRefusesAreHeldAndPublishedOnceLater) {
  for (const bool pipeline : {true, false}) {
    Poller p(std::string(pipeline ? "pipeline: p\n" : "") + "extract: {items: '$[*]', stream_id: $.s, content: $.c}\n" +
             "cursor: {param: since, from_item: $.id}\n");
    // The second item's last row is refused (its request, or its only row).
    p.fx.store->refuse = [pipeline](const events::Event& e) {
      const auto* req = e.kind.get_if<events::PipelineRequested>();
      const auto* msg = e.kind.get_if<events::UserMessageReceived>();
      return e.stream_id == "b" && (pipeline ? req != nullptr : msg != nullptr);
    };
    const std::string big(100'000, 'y');
    EXPECT_EQ(p.cycle(R"([{"id":1,"s":"a","c":"x"},{"id":2,"s":"b","c":")" + big + R"("},{"id":3,"s":"c","c":"z"}])"), "3")
        << "pipeline=" << pipeline;
    ASSERT_EQ(p.held.size(), 2u);
    EXPECT_EQ(p.held[0].content, big);
    EXPECT_EQ(p.held[0].message_stored, pipeline);
    EXPECT_EQ(p.held[1].content, "z");
    EXPECT_EQ(p.fx.all().size(), pipeline ? 3u : 1u);

    // Still refused: nothing moves, the words of the store's refusal come back.
    auto refused = publish_held(p.task, p.held);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("refused"), std::string::npos);
    EXPECT_EQ(p.held.size(), 2u);

    p.fx.store->refuse = nullptr;
    EXPECT_EQ(publish_held(p.task, p.held), std::nullopt);
    EXPECT_TRUE(p.held.empty());
    std::vector<std::string> order;
    std::map<std::string, int> messages;
    for (const auto& e : p.fx.all()) {
      order.push_back(e.stream_id + (e.kind.is<events::PipelineRequested>() ? "+req" : ""));
      if (e.kind.is<events::UserMessageReceived>()) ++messages[e.stream_id];
    }
    const std::vector<std::string> want_pipeline = {"a", "a+req", "b", "b+req", "c", "c+req"};
    const std::vector<std::string> want_plain = {"a", "b", "c"};
    EXPECT_EQ(order, pipeline ? want_pipeline : want_plain);
    EXPECT_EQ(messages, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    for (const auto& e : p.fx.all()) {
      if (e.stream_id == "b" && e.kind.is<events::UserMessageReceived>()) EXPECT_EQ(user_text(e), big);
      // The request refused first still carries the whole content.
      if (const auto* req = e.kind.get_if<events::PipelineRequested>(); req && e.stream_id == "b") {
        ASSERT_EQ(req->inputs.size(), 1u);
        EXPECT_EQ(req->inputs.begin()->second, big);
      }
    }
  }
}

// A cursor store that fails while told to; otherwise it keeps one value.
struct FlakyCursorStore final : CursorStore {
  std::atomic<bool> readable{true};
  std::atomic<bool> writable{true};
  std::mutex mu;
  std::optional<std::string> value;

  CursorResult<std::optional<std::string>> get(std::string_view) override {
    if (!readable) return std::unexpected(CursorStoreError::connection("database disk image is malformed"));
    std::lock_guard lock(mu);
    return value;
  }
  CursorResult<void> set(std::string_view, std::string_view v) override {
    if (!writable) return std::unexpected(CursorStoreError::connection("disk I/O error"));
    std::lock_guard lock(mu);
    value = std::string(v);
    return {};
  }
};

// The cursor that may be stored after a poll never passes an item that is
// not stored: with an item refused (and those behind it held) or a stop
// before it, it is the greatest value before that item, and only when every
// item from it on has a greater value (so that a request from it asks for
// them again); answers of a few items and of many are cut the same way.
TEST(HttpPollCycle, TheStorableCursorNeverPassesAnItemNotStored) {
  struct Case {
    std::string ids;  // the cursor values of items s0, s1, ... (JSON, "-" for none)
    bool plus_one;
    int stop_at;  // the stream whose first row brings a stop; -1 none
    int refuse;   // the stream whose rows are refused; -1 none
    std::optional<std::string> storable;
    std::size_t held, unpublished;
  };
  const Case cases[] = {
      {"1 2 3 4", false, -1, -1, "4", 0, 0},
      {"1 2 3 4", false, -1, 2, "2", 2, 0},
      {"1 2 3 4", true, -1, 2, "3", 2, 0},
      {"1 2 3 4", false, 1, -1, "2", 0, 2},  // s1 is published, then the stop
      {"1 2 3 4", false, -1, 0, std::nullopt, 4, 0},
      {"3 1 2 4", false, -1, 1, std::nullopt, 3, 0},  // 1 after 3: not asked again from 3
      {"1 2 - 4", false, -1, 1, std::nullopt, 3, 0},  // an item after without a value
      {"\"a\" \"b\" \"c\"", false, 0, -1, "\"a\"", 0, 2},
  };
  for (const bool many : {false, true}) {
    for (const Case& c : cases) {
      Poller p("pipeline: p\nextract: {items: '$[*]', stream_id: $.s, content: $.c}\n"
               "cursor: {param: since, from_item: $.id" + std::string(c.plus_one ? ", plus_one: true" : "") + "}\n");
      // Many items: the answer begins with items lower still that publish nothing.
      std::string answer = "[";
      if (many)
        for (std::size_t i = 0; i < kPollItemsTakenFirst; ++i) answer += R"({"id":0},)";
      std::istringstream ids(c.ids);
      std::string id;
      for (int i = 0; ids >> id; ++i) {
        if (i > 0) answer += ",";
        answer += R"({"s":"s)" + std::to_string(i) + R"(","c":"x")" + (id == "-" ? "" : ",\"id\":" + id) + "}";
      }
      answer += "]";
      std::stop_source stop;
      p.fx.store->refuse = [&](const events::Event& e) {
        if (c.stop_at >= 0 && e.stream_id == "s" + std::to_string(c.stop_at) && e.kind.is<events::PipelineRequested>())
          stop.request_stop();
        return c.refuse >= 0 && e.stream_id == "s" + std::to_string(c.refuse);
      };
      p.server.push(testing::ScriptedReply{200, answer, "application/json"});
      PollProgress progress;
      auto polled = run_poll_cycle(p.task, std::nullopt, p.held, stop.get_token(), &progress);
      ASSERT_TRUE(polled.has_value()) << c.ids;
      auto storable = c.storable;
      // The lower items before count: with the first item not stored, 0 (or 1) may be stored.
      if (many && !storable && c.refuse == 0) storable = c.plus_one ? "1" : "0";
      auto unquoted = [](std::optional<std::string> v) {
        if (v && v->size() >= 2 && v->front() == '"') v = v->substr(1, v->size() - 2);
        return v;
      };
      EXPECT_EQ(progress.storable, unquoted(storable)) << c.ids << " many=" << many;
      EXPECT_EQ(p.held.size(), c.held) << c.ids << " many=" << many;
      EXPECT_EQ(progress.unpublished, c.unpublished) << c.ids << " many=" << many;
      EXPECT_EQ(progress.items, (many ? kPollItemsTakenFirst : 0) + static_cast<std::size_t>(
                                    std::count(c.ids.begin(), c.ids.end(), ' ') + 1))
          << c.ids;
    }
  }
}

// While the stored cursor cannot be read the poller says so once and polls
// nothing; once it can, it polls from that cursor.
TEST(HttpPollLoop, UnreadableStoredCursorHoldsThePolls) {
  testing::ProxyEnvGuard no_proxy;
  StandInServer server;
  server.set_default(testing::ScriptedReply{200, R"([])"});
  ConnectorFixture fx;
  auto store = std::make_shared<FlakyCursorStore>();
  store->value = "17";
  store->readable = false;
  auto c = built("url: " + server.base_url() + "/feed\ninterval_secs: 1\n" +
                 "extract: {items: '$[*]', stream_id: $.s, content: $.c}\ncursor: {param: since, from_item: $.id}\n");
  std::mutex mu;
  std::vector<std::string> said;
  auto task = std::make_shared<PollTask>(PollTask{
      "feed", c->config(), std::make_shared<const CompiledPollPaths>(std::move(*compile_poll_paths(c->config()))),
      std::make_shared<const core::HttpClient>(), fx.bus, store, [&](std::string_view line) {
        std::lock_guard lock(mu);
        said.emplace_back(line);
      }});
  auto h = spawn_plugin("feed", kHttpPollType, [task](std::stop_token stop) { poll_loop(*task, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // three ticks at least
  EXPECT_EQ(server.request_count(), 0u);
  store->readable = true;
  EXPECT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  // The answer is taken before the stop (a stop gives a request under way up).
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mu);
      if (said.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  h.cancel.request_stop();
  EXPECT_TRUE(h.task.join_for(std::chrono::seconds(5)));
  EXPECT_EQ(server.received()[0].path, "/feed?since=17");
  std::lock_guard lock(mu);
  ASSERT_GE(said.size(), 1u);
  EXPECT_EQ(said[0], "connector 'feed' (http_poll): polling fails: the stored cursor cannot be read: "
                     "cursor store connection: database disk image is malformed\n");
  EXPECT_EQ(said.size(), 2u);  // and, once it could be read, that polling works again
}

struct CursorDb {
  std::filesystem::path root;
  std::shared_ptr<CursorStore> store;
  CursorDb() {
    root = std::filesystem::temp_directory_path() / ("velk-poll-" + core::Uuid::new_v4().to_string());
    std::filesystem::create_directories(root);
    auto s = SqliteCursorStore::open(root, events::StoreBackend::sqlite(root / ".velk" / "events.db"));
    EXPECT_TRUE(s.has_value());
    if (s) store = *s;
  }
  ~CursorDb() { std::filesystem::remove_all(root); }
};

TEST(HttpPollLoop, CursorPersistsAcrossRestartsAndCancelEndsTheWait) {
  testing::ProxyEnvGuard no_proxy;
  StandInServer server;
  server.set_default(testing::ScriptedReply{200, R"([{"id":41,"s":"a","c":"x"},{"id":40,"s":"a","c":"y"}])"});
  ConnectorFixture fx;
  CursorDb db;
  const std::string entry = "url: " + server.base_url() + "/feed\ninterval_secs: 1\n" +
                            "extract: {items: '$[*]', stream_id: $.s, content: $.c}\n";
  auto ctx = fx.ctx();
  ctx.cursor_store = db.store;

  auto run = [&](const std::string& cursor, std::size_t requests) {
    auto c = built(entry + cursor);
    auto h = c->start("feed", ctx);
    EXPECT_TRUE(h.has_value());
    std::size_t before = server.request_count();
    EXPECT_TRUE(server.wait_for_requests(before + requests, std::chrono::seconds(20)));
    h->cancel.request_stop();
    EXPECT_TRUE(h->task.join_for(std::chrono::seconds(5)));
    auto all = server.received();
    return std::vector<testing::ReceivedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };

  // First run: no cursor yet, then the greatest id plus one.
  auto first = run("cursor: {param: since, from_item: $.id, plus_one: true}\n", 2);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].path, "/feed");
  EXPECT_EQ(first[1].path, "/feed?since=42");
  EXPECT_EQ(db.store->get("feed").value(), "42");

  // A restart goes on from the stored cursor.
  auto second = run("cursor: {param: since, from_item: $.id, plus_one: true}\n", 1);
  EXPECT_EQ(second[0].path, "/feed?since=42");

  // Without persistence a start begins bare and stores nothing.
  (void)db.store->set("feed", "7");
  auto third = run("cursor: {param: since, from_item: $.id, persist: false}\n", 2);
  EXPECT_EQ(third[0].path, "/feed");
  EXPECT_EQ(third[1].path, "/feed?since=41");
  EXPECT_EQ(db.store->get("feed").value(), "7");

  // Cancelling while the task waits for its first tick ends it at once.
  auto idle = built("url: " + server.base_url() + "/feed\ninterval_secs: 3600\n" +
                    "extract: {items: '$[*]', stream_id: $.s, content: $.c}\n");
  auto h = idle->start("idle", ctx);
  ASSERT_TRUE(h.has_value());
  h->cancel.request_stop();
  EXPECT_TRUE(h->task.join_for(std::chrono::seconds(2)));
}

TEST(HttpPollCycle, AMarkedAnswerPassesOverWhatTheStoreHolds) {
  // Item correlation ids: version-4 form, the same for the same identity, and
  // apart wherever a part differs or the parts' bounds move.
  const core::Uuid id = item_correlation("n1", "a", "x", 0);
  EXPECT_EQ(id.version(), 4);
  EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
  EXPECT_EQ(id, item_correlation("n1", "a", "x", 0));
  for (const core::Uuid& other : {item_correlation("n2", "a", "x", 0), item_correlation("n1", "b", "x", 0),
                                  item_correlation("n1", "a", "y", 0), item_correlation("n1", "a", "x", 1),
                                  item_correlation("n1", "ax", "", 0), item_correlation("n1", "", "ax", 0)})
    EXPECT_NE(id, other);

  const std::string entry =
      "extract: {items: '$.items[*]', stream_id: $.s, content: $.c}\n"
      "cursor: {param: since, from_item: $.id}\npipeline: work\n";
  const std::string body =
      R"({"items":[{"id":1,"s":"a","c":"x"},{"id":2,"s":"a","c":"y"},{"id":3,"s":"a","c":"x"},)"
      R"({"id":4,"s":"b","c":"z"}]})";
  // What a poller killed within this answer left: item 1 whole, item 2's message alone.
  Poller p(entry);
  auto put = [&](events::EventKind kind, const std::string& stream, const core::Uuid& corr) {
    auto e = events::Event::create(stream, std::move(kind), "poller");
    e.correlation_id = corr;
    ASSERT_TRUE(p.fx.bus->publish(std::move(e)));
  };
  const core::Uuid first = item_correlation("n1", "a", "x", 0);
  const core::Uuid second = item_correlation("n1", "a", "y", 0);
  put(events::UserMessageReceived{events::Message::user("x"), "poller"}, "a", first);
  put(events::PipelineRequested{"work", {{"message", "x"}}}, "a", first);
  put(events::UserMessageReceived{events::Message::user("y"), "poller"}, "a", second);

  p.server.push(testing::ScriptedReply{200, body, "application/json"});
  AnswerMark mark{"n1", true};
  auto polled = run_poll_cycle(p.task, std::nullopt, p.held, {}, nullptr, &mark);
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_EQ(*polled, "4");
  EXPECT_TRUE(p.held.empty());

  // Each item once: its message and its request under one id, the second
  // "x" apart from the first.
  std::map<std::pair<core::Uuid, std::string>, int> rows;
  for (const auto& e : p.fx.all()) ++rows[{*e.correlation_id, std::string(e.kind.kind_tag())}];
  const core::Uuid third = item_correlation("n1", "a", "x", 1);
  const core::Uuid fourth = item_correlation("n1", "b", "z", 0);
  std::map<std::pair<core::Uuid, std::string>, int> expected;
  for (const auto& corr : {first, second, third, fourth})
    for (std::string kind : {"user_message_received", "pipeline_requested"}) expected[{corr, kind}] = 1;
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(p.fx.all().size(), 8u);

  // A new answer draws a new nonce: the same items are new items then.
  AnswerMark fresh;
  p.server.push(testing::ScriptedReply{200, body, "application/json"});
  ASSERT_TRUE(run_poll_cycle(p.task, std::nullopt, p.held, {}, nullptr, &fresh).has_value());
  EXPECT_EQ(fresh.nonce.size(), 32u);
  EXPECT_EQ(p.fx.all().size(), 16u);
}

}  // namespace
}  // namespace velk::connectors
