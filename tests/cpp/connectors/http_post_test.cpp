// The http_post output against a stand-in server on 127.0.0.1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/stand_in_server.hpp"
#include "config/yaml.hpp"
#include "connectors/http_post.hpp"
#include "support.hpp"

namespace velk::connectors {
namespace {

using testing::ConnectorFixture;
using testing::eventually;
using testing::ScriptedReply;
using testing::StandInServer;

// Text that does not parse becomes a default YamlValue here, so a slip in a test's YAML shows up
// later, as an unexpected build result or error text.
config::YamlValue yaml(std::string_view text) { return config::parse_yaml(text).value_or(config::YamlValue{}); }

// Each call gets a fresh correlation id, which lets a test tie a recorded delivery back to the
// event that triggered it.
events::Event response(std::string stream, std::string content) {
  auto e = events::Event::create(std::move(stream), events::ResponseReady{"conv", std::move(content)}, "engine");
  e.correlation_id = core::Uuid::new_v4();
  return e;
}

TEST(HttpPostRetryDelay, ServerNamedDelaysAndBackoff) {
  const std::vector<std::uint64_t> dflt = {1, 5, 30};
  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> retry_after;
    std::string_view body;
    // Counts from 1 and picks the backoff entry: with {1, 5, 30}, attempt 2 waits 5 seconds. Past
    // the end the last entry repeats, so attempt 9 waits 30, and an empty list gives 1.
    std::uint32_t attempt;
    std::vector<std::uint64_t> backoff;
    std::uint64_t expected;
  } cases[] = {
      {503, "120", "", 1, dflt, 120},
      {503, "1000", "", 1, dflt, 300},
      {503, " +7\t", "", 1, dflt, 7},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", "", 2, dflt, 5},
      {503, "-3", "", 1, dflt, 1},
      {503, "", "", 3, dflt, 30},
      {503, "99999999999999999999", "", 1, dflt, 1},
      {503, std::nullopt, R"({"parameters":{"retry_after":7}})", 1, dflt, 1},
      {429, std::nullopt, R"({"parameters":{"retry_after":7}})", 1, dflt, 7},
      {429, std::nullopt, R"({"parameters":{"retry_after":7000}})", 1, dflt, 300},
      {429, std::nullopt, R"({"retry_after":7})", 1, dflt, 1},
      {429, std::nullopt, R"({"parameters":{"retry_after":7.5}})", 1, dflt, 1},
      {429, std::nullopt, R"({"parameters":{"retry_after":-7}})", 1, dflt, 1},
      {429, "2", R"({"parameters":{"retry_after":7}})", 1, dflt, 2},
      {500, std::nullopt, "", 9, dflt, 30},
      {500, std::nullopt, "", 4, {2}, 2},
      {500, std::nullopt, "", 1, {}, 1},
  };
  for (const auto& c : cases) {
    // The streamed text names the row that failed, since all rows share this one expectation.
    EXPECT_EQ(retry_delay_secs(c.status, c.retry_after, c.body, c.attempt, c.backoff), c.expected)
        << c.status << " " << c.retry_after.value_or("<none>") << " " << c.body << " attempt " << c.attempt;
  }
}

// Bad entries are refused when the output is built, before any event exists, and the error text is
// compared in full. Syntax errors and unknown filters in templates are caught at this stage too.
// 4294967296 is one more than a u32 holds, so it is reported as an invalid value, while -1 is an
// invalid type.
TEST(HttpPostBuild, RefusedEntries) {
  struct Case {
    std::string_view entry, error;
  } cases[] = {
      {"{on: [ResponseReady]}", "missing field `url`"},
      {"{url: 'http://x', headers: {X-N: 5}}", "invalid type: integer `5`, expected a string"},
      {"{url: 'http://x', retry: {attempts: -1}}", "invalid type: integer `-1`, expected u32"},
      {"{url: 'http://x', retry: {attempts: 4294967296}}", "invalid value: integer `4294967296`, expected u32"},
      {"{url: 'http://x', retry: {backoff_secs: [1.5]}}", "invalid type: floating point `1.5`, expected u64"},
      {"{url: 'http://x/{{ event.kind ', method: x}", "url template: unexpected end of template"},
      {"{url: 'http://x', body_template: '{{ 1 }}'}", "body_template: unexpected '1'"},
      {"{url: 'http://x', headers: {X-Token: '{{ event | nosuch }}'}}",
       "header 'X-Token' template: no filter named 'nosuch'"},
  };
  for (const auto& c : cases) {
    auto r = build_http_post(yaml(c.entry));
    // This has to be an assertion that ends the test, because error() may only be read when the
    // build failed.
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error(), c.error);
  }
  // A null counts as an absent key for these four: retry falls back to 3 attempts with waits of 1,
  // 5 and 30 seconds, and there is no body template.
  auto ok = build_http_post(yaml("{url: 'http://x', retry: ~, headers: ~, on: ~, body_template: ~}"));
  ASSERT_TRUE(ok);
  // The first star opens the result and the second follows the sink pointer; the cast then reaches
  // config(), which belongs to the concrete type.
  const auto& cfg = static_cast<HttpPostSink&>(**ok).config();
  EXPECT_EQ(cfg.retry.attempts, 3u);
  EXPECT_EQ(cfg.retry.backoff_secs, (std::vector<std::uint64_t>{1, 5, 30}));
  EXPECT_FALSE(cfg.body_template);
  // Once retry is a mapping, a null backoff_secs inside it means an empty list and not the default
  // one. By the delay table above, such an output waits 1 second between attempts.
  auto partial = build_http_post(yaml("{url: 'http://x', retry: {attempts: 5, backoff_secs: ~}}"));
  EXPECT_TRUE(static_cast<HttpPostSink&>(**partial).config().retry.backoff_secs.empty());
}

// The method is not checked at build time: 'po st' passes build_http_post and is refused by
// start(). The count of zero shows that a refused start leaves no subscription behind on the bus.
TEST(HttpPostStart, InvalidMethodRefusedBeforeSubscribing) {
  ConnectorFixture f;
  auto sink = build_http_post(yaml("{url: 'http://127.0.0.1:1/', method: 'po st'}"));
  ASSERT_TRUE(sink);
  auto h = (*sink)->start("hook", f.ctx());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "invalid configuration: invalid HTTP method 'po st'");
  EXPECT_EQ(f.bus->subscriber_entries(), 0u);
}

class HttpPostTest : public ::testing::Test {
 protected:
  // Takes the entry as YAML text and runs it through build and start with the fixture's context.
  // The caller stops the output through the returned handle, by cancel and then a join on its
  // task.
  PluginHandle start(const std::string& entry, const std::string& name = "hook") {
    auto sink = build_http_post(yaml(entry));
    EXPECT_TRUE(sink) << (sink ? "" : sink.error());
    auto h = (*sink)->start(name, f.ctx());
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return std::move(*h);
  }
  // Keeps only the recorded outcomes, in the order f.all() gives them, so the triggering events do
  // not count as deliveries.
  std::vector<events::Event> deliveries() {
    std::vector<events::Event> out;
    for (auto& e : f.all()) {
      if (e.kind.is<events::OutboundDispatched>() || e.kind.is<events::OutboundFailed>()) out.push_back(e);
    }
    return out;
  }
  // Waits until an outcome is recorded and returns the first. It does not show that there is only
  // one, so a test that cares checks deliveries().size() as well. On a timeout it returns a
  // default event and does not read from an empty vector.
  events::Event one_delivery() {
    EXPECT_TRUE(eventually([&] { return !deliveries().empty(); }));
    auto d = deliveries();
    return d.empty() ? events::Event{} : d.front();
  }
  std::string url(std::string_view path = "/hook") const { return server.base_url() + std::string(path); }

  // Members are destroyed in reverse order, so the fixture goes first, then the server, and this
  // guard outlives both.
  testing::ProxyEnvGuard proxies;
  StandInServer server;
  ConnectorFixture f;
};

TEST_F(HttpPostTest, RendersTheRequestAndRecordsTheStatus) {
  server.push({201, "", "text/plain"});
  // The body template has no quotes around the content because tojson writes them, along with the
  // escapes: hi "there" becomes "hi \"there\"".
  auto h = start("{url: '" + url("/in/") + "{{ event.stream_id }}', method: patch, on: [ResponseReady],"
                 " headers: {Authorization: 'Bearer {{ event.source }}-t'},"
                 " body_template: '{\"text\": {{ event.content | tojson }}}'}");
  // This kind is not in the entry's on list. It is published first, so if it were delivered the
  // request count of 1 below would fail.
  ASSERT_TRUE(f.bus->publish(events::Event::create("run-1", events::WorkflowCompleted{true}, "engine")));
  auto trigger = response("run-1", "hi \"there\"");
  ASSERT_TRUE(f.bus->publish(trigger));
  auto d = one_delivery();
  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.received()[0];
  // The entry says patch in lower case; the method goes out in upper case.
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.path, "/in/run-1");
  EXPECT_EQ(req.body, R"({"text": "hi \"there\""})");
  EXPECT_EQ(req.header("authorization"), "Bearer engine-t");
  // Rendering a body does not add a content type; the headers come from the entry.
  EXPECT_FALSE(req.header("content-type"));

  EXPECT_EQ(*d.kind.get_if<events::OutboundDispatched>(),
            (events::OutboundDispatched{"hook", "http_post", 201, "response_ready"}));
  EXPECT_EQ(d.stream_id, "run-1");
  // The correlation id is carried over from the trigger, while the causation id stays unset.
  EXPECT_EQ(d.correlation_id, trigger.correlation_id);
  EXPECT_EQ(d.source, "hook");
  EXPECT_FALSE(d.causation_id);
  EXPECT_EQ(deliveries().size(), 1u);
  h.cancel.request_stop();
  EXPECT_TRUE(h.task.join_for(std::chrono::seconds(5)));
}

// Shows which replies end a delivery and which are tried again. 429 and the 5xx replies are
// retried up to the attempt limit, which is 3 when the entry sets none, so in the second row the
// queued 200 is not reached. 404 fails at once even with a Retry-After header. With 0 attempts the
// event is recorded as failed without a request.
TEST_F(HttpPostTest, DeliveryOutcomes) {
  struct Case {
    std::string retry;
    std::vector<ScriptedReply> replies;
    std::size_t requests;
    // Empty means a failure is expected, and then reason is compared; otherwise reason is unused.
    std::optional<std::uint16_t> status;
    std::string reason;
  } cases[] = {
      {"{backoff_secs: [0]}", {{503, ""}, {200, ""}}, 2, 200, ""},
      {"{backoff_secs: [0]}", {{503, ""}, {502, ""}, {500, ""}, {200, ""}}, 3, std::nullopt,
       "gave up after 3 attempts; the last got HTTP 500 Internal Server Error"},
      {"{backoff_secs: [0]}", {{404, "", "text/plain", {{"Retry-After", "0"}}}}, 1, std::nullopt, "HTTP 404 Not Found"},
      {"{backoff_secs: [0]}", {{299, ""}}, 1, 299, ""},
      {"{backoff_secs: [0]}", {{499, ""}}, 1, std::nullopt, "HTTP 499 <unknown status code>"},
      {"{attempts: 2, backoff_secs: [0]}", {{429, "", "text/plain", {{"Retry-After", "0"}}}, {429, ""}}, 2,
       std::nullopt, "gave up after 2 attempts; the last got HTTP 429 Too Many Requests"},
      {"{attempts: 0}", {}, 0, std::nullopt, "gave up after 0 attempts"},
  };
  for (const auto& c : cases) {
    StandInServer srv;
    for (const auto& r : c.replies) srv.push(r);
    ConnectorFixture fx;
    // The helpers read f, so each case swaps in a fresh fixture; otherwise one_delivery() would
    // return the outcome of an earlier case.
    std::swap(f, fx);
    auto h = start("{url: '" + srv.base_url() + "/x', on: [ResponseReady], retry: " + c.retry + "}");
    ASSERT_TRUE(f.bus->publish(response("s", "x")));
    auto d = one_delivery();
    // Read after the outcome is recorded, when all attempts for the event have been made.
    EXPECT_EQ(srv.request_count(), c.requests) << c.retry;
    if (c.status) {
      const auto* ok = d.kind.get_if<events::OutboundDispatched>();
      ASSERT_TRUE(ok) << c.retry;
      EXPECT_EQ(ok->status, *c.status);
    } else {
      const auto* bad = d.kind.get_if<events::OutboundFailed>();
      ASSERT_TRUE(bad) << c.retry;
      EXPECT_EQ(bad->reason, c.reason);
      EXPECT_EQ(bad->sink_type, "http_post");
    }
    // The output is stopped and joined before srv goes out of scope and before the next case
    // replaces the fixture it was started with.
    h.cancel.request_stop();
    h.task.join_for(std::chrono::seconds(5));
  }
}

TEST_F(HttpPostTest, UnreachableHostIsRetriedAndNamedWithoutTheUrl) {
  // A port nothing listens on: every attempt is a transport error.
  int port;
  { StandInServer gone; port = gone.port(); }
  // The secret is placed in both the query and a header, so the checks below cover both. No on
  // list is given, and a ResponseReady event is still delivered.
  auto h = start("{url: 'http://127.0.0.1:" + std::to_string(port) + "/x?token=s3cret', "
                 "headers: {X-Key: s3cret}, retry: {attempts: 2, backoff_secs: [0]}}");
  ASSERT_TRUE(f.bus->publish(response("s", "x")));
  auto d = one_delivery();
  const auto* bad = d.kind.get_if<events::OutboundFailed>();
  ASSERT_TRUE(bad);
  // Only the start is compared, as the rest of the text comes from the transport error.
  EXPECT_TRUE(bad->reason.starts_with("gave up after 2 attempts; the last got connection failed: ")) << bad->reason;
  // Looks through every event and not just the failure, so the host or secret may not turn up
  // anywhere in the record.
  for (const auto& e : f.all()) {
    EXPECT_EQ(e.to_json().find("s3cret"), std::string::npos);
    EXPECT_EQ(e.to_json().find("127.0.0.1"), std::string::npos);
  }
}

TEST_F(HttpPostTest, RenderFailureSendsNothing) {
  // The fail filter is known, so the entry builds, unlike the unknown filter in RefusedEntries;
  // the error comes only when an event is rendered. It is recorded without the "gave up after"
  // wording, as no attempt was made.
  auto h = start("{url: '" + url() + "', body_template: '{{ event | fail }}'}");
  ASSERT_TRUE(f.bus->publish(response("s", "x")));
  auto d = one_delivery();
  const auto* bad = d.kind.get_if<events::OutboundFailed>();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->reason, "the fail filter failed");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpPostTest, RetryWaitsFollowTheBackoff) {
  server.push({503, ""});
  server.push({503, ""});
  // Answers the third request, once the two queued 503 replies are used up.
  server.set_default({200, ""});
  auto h = start("{url: '" + url() + "', on: [ResponseReady], retry: {attempts: 3, backoff_secs: [1]}}");
  // Taken before publishing, so the span covers both waits: 1 second after the first 503 and, as
  // the single entry repeats, 1 more after the second. Only a lower bound is checked, since a slow
  // machine may add to it.
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.bus->publish(response("s", "x")));
  auto d = one_delivery();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(d.kind.get_if<events::OutboundDispatched>()->status, 200);
}

// Shut-down goes on with the delivery under way and the events queued behind
// it while the grace lasts; what the grace does not cover is recorded as
// "cancelled at shut-down", without a request for what was still queued (a
// request cut while the receiver had it, as of unknown outcome).
TEST_F(HttpPostTest, ShutDownDeliversWithinTheGraceAndRecordsTheRest) {
  struct Case {
    std::string name;
    ScriptedReply first;
    std::chrono::milliseconds grace;
    std::vector<std::string> outcomes;  // of the in-flight event, then the queued one
    // Requests for both events together: in the first case two for the first event and one for the
    // second, which makes 3.
    std::size_t requests;
  } cases[] = {
      // A retry due within the grace is made.
      {"retry within", {503, "", "text/plain", {{"Retry-After", "1"}}}, std::chrono::seconds(10),
       {"dispatched", "dispatched"}, 3},
      // A retry the server names beyond the grace is not waited for; the
      // queued event still goes out.
      {"retry beyond", {503, "", "text/plain", {{"Retry-After", "300"}}}, std::chrono::seconds(10),
       {"cancelled at shut-down", "dispatched"}, 2},
      // A receiver that never answers is left at the end of the grace: it
      // has the request, so what became of it is not known.
      {"no answer", {200, "", "text/plain", {}, true}, std::chrono::milliseconds(300),
       {"cut at shut-down after the request was sent: the outcome is unknown", "cancelled at shut-down"}, 1},
  };
  for (const auto& c : cases) {
    StandInServer srv;
    srv.push(c.first);
    srv.set_default({200, ""});
    ConnectorFixture fresh;
    std::swap(f, fresh);
    // Built here and not through start(), because the grace is set between building and starting.
    auto sink = build_http_post(yaml("{url: '" + srv.base_url() + "/x', on: [ResponseReady]}"));
    ASSERT_TRUE(sink);
    (*sink)->set_shutdown_grace(c.grace);
    auto h = (*sink)->start("hook", f.ctx());
    ASSERT_TRUE(h);
    ASSERT_TRUE(f.bus->publish(response("first", "x")));
    ASSERT_TRUE(f.bus->publish(response("second", "y")));
    // Makes sure the first event is already in flight when the stop comes. Without this wait both
    // events might still be queued, and the expected outcomes would not hold.
    ASSERT_TRUE(srv.wait_for_requests(1, std::chrono::seconds(10)));
    h->cancel.request_stop();
    // The limit is longer than the longest grace of 10 seconds but far below the 300 second retry,
    // so an output that waited for that retry would fail here.
    EXPECT_TRUE(h->task.join_for(std::chrono::seconds(20))) << c.name;
    // After the join the output records nothing more, so the list can be read without polling.
    auto d = deliveries();
    ASSERT_EQ(d.size(), 2u) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(d[i].stream_id, i == 0 ? "first" : "second") << c.name;
      const auto* bad = d[i].kind.get_if<events::OutboundFailed>();
      EXPECT_EQ(bad ? bad->reason : "dispatched", c.outcomes[i]) << c.name << " " << i;
    }
    EXPECT_EQ(srv.request_count(), c.requests) << c.name;
  }
}

TEST_F(HttpPostTest, AStopWaitingForTheStoreCountsAsWaitingForIt) {
  // What the output still has at the stop is sealed against the store's
  // head; while the store's connection is held (an append waiting out a
  // write lock held elsewhere), shut-down sees the output waiting for the
  // store, as while it records, and does not give up on it for the stall.
  auto h = start("{url: '" + url() + "', on: [ResponseReady]}");
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  bool waiting = false;
  // The hook holds the caller inside the store's head call until the test clears held. One
  // condition variable serves both directions, and each side waits on its own flag, so a wake-up
  // meant for the other does no harm.
  f.store->on_head = [&] {
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
  };
  EXPECT_FALSE(h.progress->storing());
  h.cancel.request_stop();
  h.task.request_stop();
  {
    // Waits until the output has entered the hook; checking storing() earlier could find it not
    // yet at the store.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; }));
  }
  // No event was published in this test, so the flag comes from the wait for the head and not from
  // recording a delivery.
  EXPECT_TRUE(h.progress->storing());
  {
    // The flag changes under the mutex, so the change cannot slip in between the hook's check and
    // its sleep and leave it waiting.
    std::lock_guard lock(mu);
    held = false;
  }
  cv.notify_all();
  EXPECT_TRUE(h.task.join_for(std::chrono::seconds(20)));
  EXPECT_FALSE(h.progress->storing());
}

}  // namespace
}  // namespace velk::connectors
