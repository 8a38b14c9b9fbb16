// The outbound record and the stdout and file_append outputs, driven by
// events published on a bus.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/yaml.hpp"
#include "connectors/outbound.hpp"
#include "connectors/sinks.hpp"
#include "../store/fake_store.hpp"
#include "support.hpp"

namespace velk::connectors {
namespace {

using testing::ConnectorFixture;
using testing::eventually;

// Unlike a checked parse, bad YAML silently becomes a default value here, so a mistyped entry
// shows up only in what the factory makes of it.
config::YamlValue yaml(std::string_view text) { return config::parse_yaml(text).value_or(config::YamlValue{}); }

// Without correlation the id stays empty, which lets tests check how an absent id is shown and
// passed on.
events::Event response(std::string stream, std::string content, bool correlated = true) {
  auto e = events::Event::create(std::move(stream), events::ResponseReady{"conv-1", std::move(content)}, "engine");
  if (correlated) e.correlation_id = core::Uuid::new_v4();
  return e;
}

nlohmann::json record_value(const events::Event& e) { return OutboundEvent::from_event(e).to_template_value(); }

TEST(KindSet, FromOnEntries) {
  // Both spellings of a kind fall together into one member. Each capital starts a new word, so LLM
  // becomes l_l_m. A name that already has an underscore stays as written, capitals included, and
  // so does the empty name. Only ASCII capitals are changed: the É at the front of "ÉtatChangé" is
  // kept while the C becomes _c.
  struct Case {
    std::vector<std::string> on;
    KindSet expected;
  } cases[] = {
      {{"ResponseReady", "response_ready"}, {"response_ready"}},
      {{"McpServerConnected"}, {"mcp_server_connected"}},
      {{"LLMCallStarted"}, {"l_l_m_call_started"}},
      {{"Response_Ready", "responseready", ""}, {"Response_Ready", "responseready", ""}},
      {{"ÉtatChangé"}, {"État_changé"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_set_from_on(c.on), c.expected);
  // An empty set admits every kind, so an output without an on list receives everything.
  EXPECT_TRUE(admits({}, "anything"));
  // The converted name has single letters split by underscores and does not match the kind itself.
  // To select that kind, the entry has to spell it llm_call_started.
  EXPECT_FALSE(admits(kind_set_from_on({"LLMCallStarted"}), "llm_call_started"));
}

TEST(OutboundRecord, FlatTemplateValue) {
  auto e = response("s1", "hi", false);
  // nlohmann::json keeps object members sorted by name, so the expected text is in alphabetical
  // order. The absent correlation id is written as null, not left out, and the timestamp ends in
  // +00:00.
  EXPECT_EQ(record_value(e).dump(),
            fmt::format(R"({{"content":"hi","conversation_id":"conv-1","correlation_id":null,"kind":"response_ready",)"
                        R"("source":"engine","stream_id":"s1","timestamp":"{}"}})",
                        core::format_rfc3339(e.timestamp, core::UtcSuffix::PlusZero)));
  // Templates see the record under the single name event, which is why they write event.kind and
  // event.content.
  EXPECT_EQ(template_context(OutboundEvent::from_event(e)), (nlohmann::json{{"event", record_value(e)}}));

  auto c = response("s1", "hi");
  EXPECT_EQ(record_value(c)["correlation_id"], c.correlation_id->to_string());

  // A payload member named like a record member replaces it.
  auto approval = events::Event::create(
      "run-stream", events::ApprovalRequested{"a1", "payload-stream", "rm -rf", std::nullopt, "terminal"}, "policy");
  auto v = record_value(approval);
  // The event itself is on "run-stream". The payload's own stream_id wins, so a template for this
  // kind shows the payload's value.
  EXPECT_EQ(v["stream_id"], "payload-stream");
  // An optional payload member without a value is still there, as null.
  EXPECT_TRUE(v["explanation"].is_null());
  EXPECT_EQ(v["kind"], "approval_requested");

  // Other kinds keep the JSON types of their payload.
  auto done = events::Event::create("s", events::ContextCompacted{{3, 9}, "sum", -12}, "engine");
  // Numbers stay numbers and the range is an array of two, so templates can work with them without
  // parsing text.
  EXPECT_EQ(record_value(done)["replaces_seq_range"], nlohmann::json::array({3, 9}));
  EXPECT_EQ(record_value(done)["bytes_saved"], -12);
}

TEST(OutboundRecord, TimestampForms) {
  auto e = response("s", "x");
  const auto noon = core::Timestamp::from_utc(2026, 5, 1, 12, 0, 0).value();
  // The fraction is left out at zero, has three digits for a whole number of milliseconds, and
  // nine when the nanoseconds need them.
  struct Case {
    std::uint32_t nanos;
    std::string expected;
  } cases[] = {{0, "2026-05-01T12:00:00+00:00"},
               {500'000'000, "2026-05-01T12:00:00.500+00:00"},
               {123'456'789, "2026-05-01T12:00:00.123456789+00:00"}};
  for (const auto& c : cases) {
    // Replaces the creation time, so that the expected text does not depend on when the test runs.
    e.timestamp = core::Timestamp{noon.seconds, c.nanos};
    EXPECT_EQ(OutboundEvent::from_event(e).timestamp, c.expected);
  }
}

TEST(OutboundRecord, MessageTextOfInboundMessages) {
  using events::ContentPart;
  // The text parts are joined by one blank and images add nothing, so text, image, text gives "one
  // two" without a gap for the image. A message without any text, such as one with only an image
  // or only tool calls, gives an empty string and not null.
  struct Case {
    events::Message message;
    std::string expected;
  } cases[] = {
      {events::Message::user("plain"), "plain"},
      {events::Message::user_multimodal({ContentPart::text("one"), ContentPart::image_base64("image/png", "AAAA"),
                                      ContentPart::text("two")}),
       "one two"},
      {events::Message::user_multimodal({ContentPart::image_base64("image/png", "AAAA")}), ""},
      {events::Message::assistant(std::nullopt, {{"c1", "tool", "{}"}}), ""},
      {events::Message::tool_result("c1", "result"), "result"},
  };
  for (const auto& c : cases) {
    auto e = events::Event::create("s", events::UserMessageReceived{c.message, "cli"}, "cli");
    EXPECT_EQ(record_value(e)["content"], c.expected);
    EXPECT_EQ(record_value(e)["connector"], "cli");
  }
}

// ---- stdout ----

struct OutPipe {
  // -1 marks an end that is not open.
  int r = -1, w = -1;
  OutPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~OutPipe() {
    if (w >= 0) ::close(w);
    ::close(r);
  }
  // Reads what has arrived until `n` bytes are in or the limit passes.
  std::string read_until(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The limit is a point in time fixed at the start, so data arriving in small pieces does not
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{r, POLLIN, 0};
      // Polls for at most 20 ms at a time, so a silent writer cannot hold the loop past its limit
      // by much, and read is called only when there is something to take.
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t k = ::read(r, buf, sizeof buf);
        if (k > 0) got.append(buf, static_cast<std::size_t>(k));
      }
    }
    return got;
  }
  // Kept between calls: a later read_until counts and returns everything since the pipe was made,
  // not only the new bytes.
  std::string got;
};

// Reports the factory's error and gives null on a refusal, so it is meant for entries that have to
// build.
std::unique_ptr<OutputSink> must(std::expected<std::unique_ptr<OutputSink>, std::string> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

TEST(StdoutSink, BuildRefusals) {
  // A wrong type is refused and not converted: a single name is no list for on, and the string
  // 'no' is no boolean. The last row shows that the template is parsed when the entry is built, so
  // a syntax error is found before the first event.
  struct Case {
    std::string_view entry, error;
  } cases[] = {
      {"~", "missing field `template`"},
      {"{on: [ResponseReady]}", "missing field `template`"},
      {"text", "invalid type: string \"text\", expected struct StdoutConfig"},
      {"{template: x, on: ResponseReady}", "invalid type: string \"ResponseReady\", expected a sequence"},
      {"{template: x, newline: 'no'}", "invalid type: string \"no\", expected a boolean"},
      {"{template: '{{ event.kind '}", "template: unexpected end of template"},
  };
  for (const auto& c : cases) {
    auto r = build_stdout(yaml(c.entry));
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error(), c.error);
  }
  // A null on or name counts as not set, and the keys type and name are accepted next to the
  // output's own fields.
  EXPECT_TRUE(build_stdout(yaml("{type: stdout, template: x, on: ~, name: ~}")));
}

TEST(StdoutSink, PrintsSelectedEventsOneRenderingEach) {
  // By default each rendering ends in one line feed. A template that already ends in two still
  // prints only one, and an empty template prints a bare line feed for each event. With newline
  // set to false, nothing separates the renderings. In the row with the required filter,
  // WorkflowCompleted has no content and fails to render, which must not stop the output.
  struct Case {
    std::string entry;
    std::string expected;
  } cases[] = {
      {"{template: '{{ event.kind }}', on: [ResponseReady]}", "response_ready\nresponse_ready\n"},
      {"{template: '[{{ event.content }}]', newline: false, on: [response_ready]}", "[one][two]"},
      {"{template: \"{{ event.content }}\\n\\n\", on: [ResponseReady]}", "one\ntwo\n"},
      {"{template: '', on: [ResponseReady]}", "\n\n"},
      // An event that fails to render is skipped; the next one prints.
      {"{template: '{{ event.content | required | upper }}', on: [WorkflowCompleted, ResponseReady]}", "ONE\nTWO\n"},
      {"{template: 'x', on: [LLMCallStarted]}", ""},
  };
  for (const auto& c : cases) {
    ConnectorFixture f;
    // Declared before the handle, so the descriptor the output writes to is still open while the
    // handle is destroyed.
    OutPipe out;
    auto h = must(build_stdout(yaml(c.entry), out.w))->start("console", f.ctx());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->plugin_type, "stdout");
    // Published first, so in rows that do not admit it, or cannot render it, it has to be passed
    // over before the two responses print.
    ASSERT_TRUE(f.bus->publish(events::Event::create("s", events::WorkflowCompleted{true}, "engine")));
    ASSERT_TRUE(f.bus->publish(response("s", "one")));
    ASSERT_TRUE(f.bus->publish(response("s", "two")));
    // For the row that expects nothing this returns at once. The read after the cancellation is
    // the one that would catch unwanted output.
    EXPECT_EQ(out.read_until(c.expected.size()), c.expected) << c.entry;
    h->cancel.request_stop();
    EXPECT_TRUE(h->task.join_for(std::chrono::seconds(5)));
    // After cancellation nothing more is printed; stdout publishes nothing.
    ASSERT_TRUE(f.bus->publish(response("s", "late")));
    // Asks for one byte more than expected, so it waits the full 100 ms for a surplus instead of
    // returning as soon as the known text is in.
    EXPECT_EQ(out.read_until(c.expected.size() + 1, std::chrono::milliseconds(100)), c.expected);
    // The four events are the ones published above; a delivery record from stdout would be a
    // fifth.
    EXPECT_EQ(f.all().size(), 4u);
  }
}

TEST(StdoutSink, TwoEntriesPrintTheirOwnKinds) {
  ConnectorFixture f;
  OutPipe out;
  auto a = must(build_stdout(yaml("{template: 'A {{ event.kind }}', on: [ResponseReady]}"), out.w))->start("a", f.ctx());
  auto b = must(build_stdout(yaml("{template: 'B {{ event.kind }}', on: [WorkflowCompleted, ResponseReady]}"), out.w))
               ->start("b", f.ctx());
  ASSERT_TRUE(f.bus->publish(events::Event::create("s", events::WorkflowCompleted{true}, "engine")));
  ASSERT_TRUE(f.bus->publish(response("s", "r")));
  // Waits for the total length of the three lines. Each output has its own task, so the order
  // between lines of A and B is not fixed and the text cannot be compared as a whole.
  std::string all = out.read_until(std::string("B workflow_completed\nA response_ready\nB response_ready\n").size());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
  // Searching for complete lines also shows that each rendering reaches the shared pipe in one
  // piece and is not mixed with the other output's.
  EXPECT_NE(all.find("B workflow_completed\n"), std::string::npos);
  EXPECT_NE(all.find("A response_ready\n"), std::string::npos);
  EXPECT_NE(all.find("B response_ready\n"), std::string::npos);
}

// ---- file_append ----

class FileAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the name in place.
    char tmpl[] = "/tmp/velk_file_append_XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    f.root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(f.root); }
  // A file that does not exist also gives an empty string, so tests that care about the difference
  // check for existence separately.
  std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Collects both outcomes, success and failure, in the order f.all() gives them, from every
  // stream and every output.
  std::vector<events::Event> deliveries() {
    std::vector<events::Event> out;
    for (auto& e : f.all()) {
      if (e.kind.is<events::OutboundDispatched>() || e.kind.is<events::OutboundFailed>()) out.push_back(e);
    }
    return out;
  }
  // The output object is destroyed when this returns, while the task goes on through the returned
  // handle, so the task must not need the object.
  PluginHandle start(const std::string& entry, const std::string& name = "log") {
    auto sink = build_file_append(yaml(entry));
    EXPECT_TRUE(sink) << (sink ? "" : sink.error());
    auto h = (*sink)->start(name, f.ctx());
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  ConnectorFixture f;
};

TEST_F(FileAppendTest, AppendsAndRecordsEachDelivery) {
  // Only the directory is made here; the output creates the file itself. It does not create
  // directories, as the failure cases below show.
  std::filesystem::create_directory(f.root / "logs");
  auto h = start("{path: logs/out.txt, template: '{{ event.kind }}', on: [ResponseReady, WorkflowCompleted]}");
  auto first = response("run-1", "a");
  auto second = events::Event::create("run-2", events::WorkflowCompleted{true}, "engine");
  ASSERT_TRUE(f.bus->publish(first));
  ASSERT_TRUE(f.bus->publish(second));
  // Not in the on list, so it must produce neither a line nor a record.
  ASSERT_TRUE(f.bus->publish(events::Event::create("run-1", events::WorkflowStarted{"x", 1}, "engine")));
  // The file is read right after the second record is seen, so this relies on a record being
  // published only once its line has been appended.
  ASSERT_TRUE(eventually([&] { return deliveries().size() >= 2; }));
  EXPECT_EQ(slurp(f.root / "logs/out.txt"), "response_ready\nworkflow_completed\n");

  auto d = deliveries();
  ASSERT_EQ(d.size(), 2u);
  const auto* ok = d[0].kind.get_if<events::OutboundDispatched>();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (events::OutboundDispatched{"log", "file_append", 200, "response_ready"}));
  // The record goes to the stream of the event that caused it and takes over its correlation id,
  // so a run's deliveries are found with the run. The source is the output's own name.
  EXPECT_EQ(d[0].stream_id, "run-1");
  EXPECT_EQ(d[0].correlation_id, first.correlation_id);
  EXPECT_EQ(d[0].source, "log");
  EXPECT_FALSE(d[0].causation_id);
  EXPECT_EQ(d[1].stream_id, "run-2");
  // The second event had no correlation id, and the record does not make one up.
  EXPECT_FALSE(d[1].correlation_id);
  EXPECT_EQ(d[1].kind.get_if<events::OutboundDispatched>()->triggered_by, "workflow_completed");

  h.cancel.request_stop();
  EXPECT_TRUE(h.task.join_for(std::chrono::seconds(5)));
  ASSERT_TRUE(f.bus->publish(response("run-1", "late")));
  EXPECT_EQ(slurp(f.root / "logs/out.txt"), "response_ready\nworkflow_completed\n");
  // The late event was published after the task had ended, so it leaves no line and no record.
  EXPECT_EQ(deliveries().size(), 2u);
}

TEST_F(FileAppendTest, FailuresBecomeOutboundFailed) {
  const std::string root = f.root.string();
  // The reason starts with the step that failed and the resolved path. An empty path resolves to
  // the project root with a trailing separator, so opening it reports a directory. A template that
  // fails while rendering gives the renderer's message instead.
  struct Case {
    std::string entry;
    std::string reason;
  } cases[] = {
      {"{path: missing/out.txt, template: x}", "open " + root + "/missing/out.txt: No such file or directory"},
      {"{path: '', template: x}", "open " + root + "/: Is a directory"},
      {"{path: out.txt, template: '{{ event | fail }}'}", "the fail filter failed"},
  };
  for (const auto& c : cases) {
    ConnectorFixture fresh;
    fresh.root = f.root;
    // The helpers work on f, so the new fixture is swapped into it. The old one is destroyed at
    // the end of the round. The root is carried over, so TearDown still removes the right
    // directory.
    std::swap(f, fresh);
    auto h = start(c.entry + "", "sink");
    auto trigger = response("s", "text");
    ASSERT_TRUE(f.bus->publish(trigger));
    ASSERT_TRUE(eventually([&] { return !deliveries().empty(); }));
    auto d = deliveries();
    ASSERT_EQ(d.size(), 1u);
    const auto* bad = d[0].kind.get_if<events::OutboundFailed>();
    ASSERT_TRUE(bad) << c.entry;
    EXPECT_EQ(*bad, (events::OutboundFailed{"sink", "file_append", c.reason, "response_ready"}));
    EXPECT_EQ(d[0].correlation_id, trigger.correlation_id);
    // The output must not create a missing parent directory on its own.
    EXPECT_FALSE(std::filesystem::exists(f.root / "missing"));
    // The rendering comes before the file is opened, so a template that fails leaves no empty file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(f.root / "out.txt"));
    h.cancel.request_stop();
    // The task has to end before the next round swaps out the fixture it works with.
    h.task.join_for(std::chrono::seconds(5));
  }
}

TEST_F(FileAppendTest, EmptyRenderingAndOwnDeliveryEvents) {
  // With every kind admitted, the output records its deliveries but does not
  // deliver its own delivery events again.
  auto h = start("{path: " + (f.root / "o.txt").string() + ", template: '', newline: false}");
  ASSERT_TRUE(f.bus->publish(response("s", "x")));
  ASSERT_TRUE(eventually([&] { return deliveries().size() >= 1; }));
  // Time for a wrong second delivery to appear, since its absence cannot be waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(deliveries().size(), 1u);
  // An empty rendering without a line feed writes no bytes but still opens and creates the file.
  // The content check alone could not tell this from a missing file.
  EXPECT_TRUE(std::filesystem::exists(f.root / "o.txt"));
  EXPECT_EQ(slurp(f.root / "o.txt"), "");
}

TEST_F(FileAppendTest, TwoOutputsDoNotFeedEachOtherWithoutEnd) {
  auto a = start("{path: a.txt, template: '{{ event.kind }}'}", "a");
  auto b = start("{path: b.txt, template: '{{ event.kind }}'}", "b");
  ASSERT_TRUE(f.bus->publish(response("s", "x")));
  // a and b each deliver the response (2), then each other's delivery (2); the
  // deliveries of deliveries go no further.
  ASSERT_TRUE(eventually([&] { return deliveries().size() >= 4; }));
  // A loop between the two outputs would keep adding records during this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(deliveries().size(), 4u);
  // The second line comes from b's record of the response. The order holds because that record can
  // only be published after the response itself.
  EXPECT_EQ(slurp(f.root / "a.txt"), "response_ready\noutbound_dispatched\n");
}

// Events published between the subscription and the start wait for the
// output; an output cancelled at once still handles what was queued: within
// the grace it delivers, after it each admitted event is recorded as not
// delivered (stdout records nothing), never dropped without a record.
TEST_F(FileAppendTest, HeldEventsAreHandledAfterAnImmediateCancel) {
  // Ten seconds is ample for two events, so everything is delivered. With zero, how many still get
  // through depends on timing, and only the sums can be checked.
  for (auto grace : {std::chrono::milliseconds(10'000), std::chrono::milliseconds(0)}) {
    ConnectorFixture fresh;
    fresh.root = f.root;
    std::swap(f, fresh);
    // Both rounds share the directory, and the output appends, so lines left from the first round
    // would spoil the count.
    std::filesystem::remove(f.root / "out.txt");
    OutPipe out;
    auto file = must(build_file_append(yaml("{path: out.txt, template: '{{ event.content }}', on: [ResponseReady]}")));
    auto print = must(build_stdout(yaml("{template: '{{ event.content }}', on: [ResponseReady]}"), out.w));
    for (auto* sink : {file.get(), print.get()}) {
      // The subscription has to exist before the events are published, or they would not be queued
      // for the output. The grace is set before start as well.
      sink->subscribe_early(*f.bus);
      sink->set_shutdown_grace(grace);
    }
    ASSERT_TRUE(f.bus->publish(response("s", "one")));
    ASSERT_TRUE(f.bus->publish(events::Event::create("s", events::WorkflowCompleted{true}, "engine")));
    ASSERT_TRUE(f.bus->publish(response("s", "two")));
    std::vector<PluginHandle> handles;
    for (auto [sink, name] : {std::pair{file.get(), "log"}, std::pair{print.get(), "console"}}) {
      auto h = sink->start(name, f.ctx());
      ASSERT_TRUE(h);
      handles.push_back(std::move(*h));
    }
    // Both stops are requested before either task is joined, so neither output gets extra time
    // while the other ends.
    for (auto& h : handles) h.cancel.request_stop();
    for (auto& h : handles) EXPECT_TRUE(h.task.join_for(std::chrono::seconds(10)));

    auto d = deliveries();
    // Both records come from the file output, one for each response. WorkflowCompleted is not
    // admitted, and stdout keeps no records.
    ASSERT_EQ(d.size(), 2u) << grace.count();
    std::size_t dispatched = 0;
    for (const auto& e : d) {
      if (const auto* bad = e.kind.get_if<events::OutboundFailed>()) {
        EXPECT_EQ(bad->reason, "cancelled at shut-down");
      } else {
        ++dispatched;
      }
    }
    const std::string text = std::filesystem::exists(f.root / "out.txt") ? slurp(f.root / "out.txt") : "";
    // Holds for every split between delivered and cancelled: a dispatched record has its line in
    // the file, and a failed one has none.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), dispatched) << text;
    if (grace.count() > 0) {
      EXPECT_EQ(dispatched, 2u);
      EXPECT_EQ(text, "one\ntwo\n");
      EXPECT_EQ(out.read_until(8), "one\ntwo\n");
    }
  }
}

// Records of events not delivered at a stop that the store refuses are said,
// with how many and why, never dropped without a word.
TEST_F(FileAppendTest, RefusedShutDownRecordsAreSaid) {
  std::filesystem::remove(f.root / "out.txt");
  // Only failure records are refused. A response that is still delivered keeps its dispatched
  // record, which is counted at the end.
  f.store->refuse = [](const events::Event& e) { return e.kind.is<events::OutboundFailed>(); };
  auto file = must(build_file_append(yaml("{path: out.txt, template: '{{ event.content }}', on: [ResponseReady]}")));
  file->subscribe_early(*f.bus);
  // Without any grace, the queued responses can become failure records, which the store then
  // refuses.
  file->set_shutdown_grace(std::chrono::milliseconds(0));
  ASSERT_TRUE(f.bus->publish(response("s", "one")));
  ASSERT_TRUE(f.bus->publish(response("s", "two")));
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  auto ctx = f.ctx();
  ctx.err = err;
  auto h = file->start("log", ctx);
  ASSERT_TRUE(h);
  h->cancel.request_stop();
  // The reports are complete only when the task has ended, so the file is read after the join.
  ASSERT_TRUE(h->task.join_for(std::chrono::seconds(10)));
  std::rewind(err);
  std::string said(4096, '\0');
  said.resize(std::fread(said.data(), 1, said.size(), err));
  std::fclose(err);
  // An event the output took up before it saw the stop has its own record,
  // said alone when refused; the rest are said together. Each of the two is
  // either stored or said, never neither.
  std::size_t said_records = 0;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    const std::string batch_tail = " record(s) of events not delivered at shut-down were not stored: connection error: refused";
    const std::string batch_head = "output 'log': ";
    if (line.starts_with(batch_head) && line.ends_with(batch_tail)) {
      // Takes the number between the fixed head and tail: "output 'log': 2 record(s) of events
      // ..." adds 2.
      said_records += std::stoul(line.substr(batch_head.size(), line.size() - batch_head.size() - batch_tail.size()));
    } else {
      EXPECT_TRUE(line.starts_with("output 'log': its ") &&
                  line.ends_with(" record was not stored: connection error: refused"))
          << line;
      // This form speaks of one record, so each such line counts once.
      ++said_records;
    }
  }
  // How the two responses split depends on when the output sees the stop, so the test checks only
  // the sum of stored and reported records.
  EXPECT_EQ(said_records + deliveries().size(), 2u) << said;
}

}  // namespace
}  // namespace velk::connectors

namespace velk::connectors {

// An output stopping with a backlog its queue could not take reads it back
// from the store; a store that cannot be read for a moment then is read
// again, so every admitted event still reaches the output's handler.
TEST(OutputDrain, AReadBackThatFailsForAMomentIsTriedAgain) {
  auto store = std::make_shared<velk::testing::PositionedFakeStore>();
  auto bus = events::EventBus::create(store);
  // With room for 2 and no receiver yet, 20 events overflow the queue, so the rest can only come
  // from the store.
  events::CatchUpSubscription sub(bus, [](const events::Event&) { return true; }, 2);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bus->publish(response("s", fmt::format("m{}", i))));
  // Set after publishing, so the store is already failing when the loop first tries to read the
  // backlog.
  store->fail_reads = true;
  // Repairs the store after 300 ms from another thread, because the loop below runs on this one.
  // The jthread joins by itself at the end of the test.
  std::jthread heal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    store->fail_reads = false;
  });
  std::stop_source stopped;
  // Requested before the loop starts, so the loop has nothing to wait for: it drains the backlog
  // and returns, and the checks can follow directly.
  stopped.request_stop();
  std::vector<std::string> handled;
  detail::receive_loop(sub, stopped.get_token(), [&](events::SharedEvent e) {
    handled.push_back(e->kind.get_if<events::ResponseReady>()->content);
  });
  ASSERT_EQ(handled.size(), 20u);
  // Comparing by position shows that the queued events and those read back are joined in
  // publishing order, with none missing and none handled twice.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(handled[i], fmt::format("m{}", i));
}

}  // namespace velk::connectors
