/*
 * Checks the text that events are written as, and the type table behind it. Lines from to_json are
 * compared byte for byte with expected text, while to_value is checked as a second route that
 * gives a JSON tree with sorted keys. Further cases cover escaping, buffer growth, the lookups
 * between a kind's index, name and tag, and how events are created and cloned. fixed_event wraps a
 * payload in an event with a known id, time and source, so an expected line can be spelled out in
 * full.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/json/writer.hpp"
#include "events/event.hpp"
#include "golden_events.hpp"

using namespace velk::events;
using velk::core::json::append_json_string;
using velk::events::testing::fixed_event;
using velk::events::testing::golden_events;

TEST(EventJson, GoldenLinesOfEveryKind) {
  std::set<std::size_t> kinds;
  // The set counts two golden lines of one kind once, so the size check after the loop fails as
  // soon as some kind has no line of its own.
  for (const auto& g : golden_events()) {
    EXPECT_EQ(g.event.to_json(), g.json);
    kinds.insert(g.event.kind.index());
  }
  EXPECT_EQ(kinds.size(), kKindCount) << "every kind has a golden line";
}

TEST(EventJson, TheDocumentedExampleLine) {
  // Unset links are written as null rather than left out, and the comparison is on bytes, so a
  // change in member order fails here too.
  EXPECT_EQ(fixed_event(WorkflowCompleted{true}).to_json(),
            "{\"id\":\"0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f\",\"stream_id\":\"run-1\",\"sequence\":0,"
            "\"timestamp\":\"2025-03-01T12:00:00.120Z\",\"kind\":{\"type\":\"WorkflowCompleted\",\"data\":"
            "{\"success\":true}},\"correlation_id\":null,\"causation_id\":null,\"source\":\"engine\"}");
}

TEST(EventJson, StringEscaping) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a\tb", R"("a\tb")"},
      {"line\nnext", R"("line\nnext")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1f", R"("\u001f")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},             // U+2028 unchanged
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"", R"("")"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // never writes invalid UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Keys and every text field go through the same escaping.
  Event e = fixed_event(PipelineRequested{"p\t", {{"k\"", "v\n"}}});
  e.source = "s\\";
  EXPECT_NE(e.to_json().find(R"("inputs":{"k\"":"v\n"})"), std::string::npos);
  EXPECT_NE(e.to_json().find(R"("pipeline":"p\t")"), std::string::npos);
  // The brace in the pattern also pins source as the last member of the line.
  EXPECT_NE(e.to_json().find(R"("source":"s\\"})"), std::string::npos);
}

// A long text is written in one piece: the same escapes as a short one, and
// the event's line is not left at up to twice its size by growing as it is
// written (a model's long answer is held once more otherwise).
TEST(EventJson, LongTextsEscapeAlikeAndGrowTheLineOnce) {
  // The length 8 keeps the NUL inside the unit. One unit is 13 bytes and its escaped form 27, so
  // the output is more than twice the input and a buffer sized from the raw text alone would be
  // too small.
  const std::string unit = std::string("ab\"\\\n\x01\t\0", 8) + "caf\xc3\xa9";
  const std::string escaped = R"(ab\"\\\n\u0001\t\u0000caf)" "\xc3\xa9";
  for (std::size_t repeats : {std::size_t{1} << 13, std::size_t{1} << 17}) {
    std::string text, want;
    for (std::size_t i = 0; i < repeats; ++i) text += unit, want += escaped;
    const std::string line = fixed_event(ResponseReady{"c1", text}).to_json();
    EXPECT_NE(line.find("\"content\":\"" + want + "\"}},"), std::string::npos) << repeats;
    // Spare room must stay under one eighth of the line. Growth by doubling could leave almost as
    // much unused capacity as there is text.
    EXPECT_LT(line.capacity(), line.size() + line.size() / 8) << repeats;
    // The prefix makes the target non-empty, so this checks appending to existing text as well as
    // the spare room left afterwards.
    std::string out = "{\"k\":";
    append_json_string(out, text);
    out += "}";
    EXPECT_EQ(out, "{\"k\":\"" + want + "\"}");
    EXPECT_LT(out.capacity(), out.size() + out.size() / 8) << repeats;
  }
}

TEST(EventJson, KindTextAloneAndTypeIsTheCamelCaseName) {
  EXPECT_EQ(EventKind(McpServerConnected{"fs", 3}).to_json(),
            R"({"type":"McpServerConnected","data":{"server":"fs","tool_count":3}})");
}

TEST(EventKindValue, KeysAreSortedAndIntegersExact) {
  // UINT64_MAX has no exact double, so the digits come out right only if the value is kept as an
  // unsigned integer.
  auto v = EventKind(ToolCallCompleted{"c", "r", "p", false, UINT64_MAX}).to_value();
  EXPECT_EQ(v.dump(),
            R"({"data":{"call_id":"c","duration_ms":18446744073709551615,"is_error":false,"result":"r",)"
            R"("result_preview":"p"},"type":"ToolCallCompleted"})");
  EXPECT_TRUE(v["data"]["duration_ms"].is_number_unsigned());

  EXPECT_EQ(EventKind(WorkflowCompleted{true}).to_value(),
            nlohmann::json::parse(R"({"data":{"success":true},"type":"WorkflowCompleted"})"));
  // An empty optional still appears in the tree, as null.
  EXPECT_EQ(EventKind(ApprovalDenied{"a", "s", "b", std::nullopt}).to_value().dump(),
            R"({"data":{"approval_id":"a","decided_by":"b","reason":null,"stream_id":"s"},"type":"ApprovalDenied"})");

  // The pair becomes a two-element array, and the negative count must stay an integer instead of
  // turning into a floating point number.
  auto cc = EventKind(ContextCompacted{{3, 9}, "x", -40}).to_value();
  EXPECT_EQ(cc.dump(), R"({"data":{"bytes_saved":-40,"replaces_seq_range":[3,9],"summary":"x"},"type":"ContextCompacted"})");
  EXPECT_TRUE(cc["data"]["bytes_saved"].is_number_integer());

  auto pr = EventKind(PipelineRequested{"p", {{"b", "2"}, {"a", "1"}}}).to_value();
  EXPECT_EQ(pr.dump(), R"({"data":{"inputs":{"a":"1","b":"2"},"pipeline":"p"},"type":"PipelineRequested"})");

  auto llm = EventKind(LlmCallCompleted{velk::events::Message::assistant(std::nullopt), false, velk::events::TokenUsage{1, 2},
                                        std::nullopt})
                 .to_value();
  EXPECT_EQ(llm.dump(),
            R"({"data":{"content_preview":null,"has_tool_calls":false,"response_message":{"Assistant":)"
            R"({"content":null,"tool_calls":[]}},"usage":{"input_tokens":1,"output_tokens":2}},"type":"LlmCallCompleted"})");
}

TEST(EventKind, TagsAndNamesFromTheTable) {
  const std::string_view tags[] = {
      "user_message_received", "scheduled_task_triggered", "agent_processing_started",
      "agent_processing_completed", "llm_call_started", "llm_call_completed", "tool_call_requested",
      "approval_requested", "approval_granted", "approval_denied", "tool_call_completed",
      "intention_emitted", "intention_evaluated", "response_ready", "workflow_started",
      "workflow_node_started", "workflow_node_completed", "workflow_completed", "memory_written",
      "memory_deleted", "context_compacted", "shell_session_started", "shell_session_closed",
      "pipeline_requested", "pipeline_completed", "mcp_server_connected", "mcp_server_disconnected",
      "resume_forked", "outbound_dispatched", "outbound_failed"};
  // This has to stop the test on a mismatch, because the loop indexes tags up to kKindCount and
  // would run past a shorter array.
  ASSERT_EQ(std::size(tags), kKindCount);
  for (std::size_t i = 0; i < kKindCount; ++i) {
    EventKind k = EventKind::default_of(i);
    EXPECT_EQ(k.index(), i);
    EXPECT_EQ(k.kind_tag(), tags[i]);
    EXPECT_EQ(kind_index_from_tag(tags[i]), i);
    EXPECT_EQ(kind_index_from_name(k.name()), i);
    // The tag is the CamelCase name in snake_case.
    std::string snake;
    // Each capital after the first letter starts a new word: McpServerConnected gives
    // mcp_server_connected. A name spelled with MCP would give m_c_p, so acronyms in names must be
    // written as words.
    for (char c : k.name()) {
      if (c >= 'A' && c <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(c - 'A' + 'a');
      } else {
        snake += c;
      }
    }
    EXPECT_EQ(snake, tags[i]);
  }
  // Both lookups are case-sensitive, and neither accepts the other's spelling.
  EXPECT_FALSE(kind_index_from_name("workflowcompleted"));
  EXPECT_FALSE(kind_index_from_tag("WorkflowCompleted"));

  // These two payloads have the same four text fields, so only the type name tells their JSON
  // apart. Replacing the 15 characters of ApprovalGranted must therefore give the denied text
  // exactly.
  EventKind granted = ApprovalGranted{"a", "s", "d", "r"};
  EventKind denied = ApprovalDenied{"a", "s", "d", "r"};
  EXPECT_EQ(granted.kind_tag(), "approval_granted");
  EXPECT_EQ(denied.kind_tag(), "approval_denied");
  std::string gj = granted.to_json(), dj = denied.to_json();
  EXPECT_EQ(gj.replace(gj.find("ApprovalGranted"), 15, "ApprovalDenied"), dj);
}

TEST(Event, CreateGivesFreshIdsSequenceZeroAndNoLinks) {
  Event a = Event::create("s", WorkflowCompleted{true}, "engine");
  Event b = Event::create("s", WorkflowCompleted{true}, "engine");
  EXPECT_NE(a.id, b.id);
  for (const Event* e : {&a, &b}) {
    EXPECT_EQ(e->id.version(), 4);
    EXPECT_EQ(e->sequence, 0u);
    EXPECT_FALSE(e->correlation_id);
    EXPECT_FALSE(e->causation_id);
    EXPECT_EQ(e->stream_id, "s");
    EXPECT_EQ(e->source, "engine");
  }
  // Equality is allowed because two calls in a row can read the same clock value.
  EXPECT_LE(a.timestamp, b.timestamp);
  EXPECT_LE(b.timestamp, velk::core::Timestamp::now());
}

TEST(Event, CloneIsDeepAndKeepsTheId) {
  Event e = fixed_event(LlmCallCompleted{velk::events::Message::assistant("x", {{"1", "n", "{}"}}), true, std::nullopt, "p"});
  e.correlation_id = velk::core::Uuid::new_v4();
  Event c = e.clone();
  EXPECT_EQ(c, e);
  EXPECT_EQ(c.to_json(), e.to_json());
  // Writes through the clone's message only. If the clone shared that message with its source,
  // both would change and the inequality below would fail.
  std::get<velk::events::Message::Assistant>(c.kind.get_if<LlmCallCompleted>()->response_message->value).content = "y";
  EXPECT_NE(c, e);
  EXPECT_EQ(std::get<velk::events::Message::Assistant>(e.kind.get_if<LlmCallCompleted>()->response_message->value).content, "x");
}

TEST(EventKind, FieldDescriptorsFollowDeclaredOrder) {
  const auto& d = kKinds[static_cast<std::size_t>(KindId::ToolCallCompleted)];
  // Stops the test before fields[4] is read from a list that is too short.
  ASSERT_EQ(d.fields.size(), 5u);
  EXPECT_EQ(d.fields[0].name, "call_id");
  EXPECT_EQ(d.fields[1].type, FieldType::TextOrEmpty);
  EXPECT_EQ(d.fields[4].name, "duration_ms");
  EXPECT_EQ(d.fields[4].type, FieldType::U64);
  std::vector<std::string_view> visited;
  ToolCallCompleted p{"c", "r", "rp", true, 5};
  // The visitor receives the descriptor along with the value, so the names recorded here show the
  // order in which for_each_field walks the payload.
  ToolCallCompleted::for_each_field(p, [&](const FieldDesc& f, auto&) { visited.push_back(f.name); });
  EXPECT_EQ(visited, (std::vector<std::string_view>{"call_id", "result", "result_preview", "is_error", "duration_ms"}));
}
