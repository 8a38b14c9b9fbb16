/*
 * Checks how JSON text is read back into events: what is accepted, and the exact message, line and
 * column when it is refused. A kind is read along one of two paths. With "type" before "data" the
 * payload is read straight from the text; with "data" first it is held until the type is known.
 * The paths differ in error positions, in some messages and in the nesting limit, so a number of
 * cases come in pairs, one for each member order. read_error and kind_error reduce a result to one
 * string that the tables can compare.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "events/event.hpp"
#include "golden_events.hpp"

using namespace velk::events;
using velk::events::testing::golden_events;

namespace {

// Gives the error text, or the marker "(read fine)" on success, so accepted and refused input can
// be checked with the same string comparison. The event itself is dropped, so a test that cares
// about values must call from_json directly.
std::string read_error(std::string_view text) {
  auto e = Event::from_json(text);
  if (e) return "(read fine)";
  return e.error().display();
}

// Same as read_error but for a kind without its event, so columns count from the kind's own first
// byte and nesting starts one level lower.
std::string kind_error(std::string_view text) {
  auto k = EventKind::from_json(text);
  if (k) return "(read fine)";
  return k.error().display();
}

// The names stand in the order of the kind index, each in backquotes, because the unknown variant
// message lists them all. A new or reordered kind changes that message, and this text has to
// change with it.
const std::string kAllNames =
    "`UserMessageReceived`, `ScheduledTaskTriggered`, `AgentProcessingStarted`, `AgentProcessingCompleted`, "
    "`LlmCallStarted`, `LlmCallCompleted`, `ToolCallRequested`, `ApprovalRequested`, `ApprovalGranted`, "
    "`ApprovalDenied`, `ToolCallCompleted`, `IntentionEmitted`, `IntentionEvaluated`, `ResponseReady`, "
    "`WorkflowStarted`, `WorkflowNodeStarted`, `WorkflowNodeCompleted`, `WorkflowCompleted`, `MemoryWritten`, "
    "`MemoryDeleted`, `ContextCompacted`, `ShellSessionStarted`, `ShellSessionClosed`, `PipelineRequested`, "
    "`PipelineCompleted`, `McpServerConnected`, `McpServerDisconnected`, `ResumeForked`, `OutboundDispatched`, "
    "`OutboundFailed`";

// An event whose kind text is given, on a line of its own so that positions
// inside the kind are easy to read: line 2, columns counted from the kind.
std::string event_with_kind(const std::string& kind) {
  return "{\"id\":\"0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f\",\"stream_id\":\"s\",\"sequence\":0,"
         "\"timestamp\":\"2025-03-01T12:00:00Z\",\"source\":\"x\",\"kind\":\n" +
         kind + "}";
}

}  // namespace

// Round trip in both steps: the text must give an equal event, and that event must give the same
// bytes again. The second check catches a difference in the writer that event equality would not
// show.
TEST(EventRead, EveryGoldenEventReadsBackEqual) {
  for (const auto& g : golden_events()) {
    auto e = Event::from_json(g.json);
    // Must stop the test on failure, since the next lines dereference the result.
    ASSERT_TRUE(e.has_value()) << g.json << "\n" << e.error().display();
    EXPECT_EQ(*e, g.event) << g.json;
    EXPECT_EQ(e->to_json(), g.json);
  }
}

TEST(EventRead, OtherMemberOrdersFormsAndUnknownMembers) {
  for (const auto& g : golden_events()) {
    // nlohmann::json keeps object keys sorted, so dump() alone is enough to reorder the line:
    // causation_id comes first, and inside the kind "data" comes before "type".
    const auto doc = nlohmann::json::parse(g.json);
    // Sorted keys: event members in another order, "data" before "type"
    // (the held path), payload members sorted.
    auto sorted = Event::from_json(doc.dump());
    ASSERT_TRUE(sorted.has_value()) << doc.dump() << "\n" << sorted.error().display();
    EXPECT_EQ(*sorted, g.event);

    // Reverse member order with unknown members everywhere, pretty printed.
    nlohmann::ordered_json rev = nlohmann::ordered_json::object();
    const auto ordered = nlohmann::ordered_json::parse(g.json);
    // Becomes {"deep":[1,2,{"x":null}]}, an unknown member placed first, so the reader has to pass
    // over nested arrays and objects before it meets a member it knows.
    rev["zz"] = {{"deep", {1, 2, {{"x", nullptr}}}}};
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) rev[*k] = ordered[*k];
    // Assigning to a key that is already there keeps its place in the object, so the kind stays
    // where the reversal put it. Unknown members now stand before, between and after type and
    // data; type still comes first, which keeps this case on the straight path.
    rev["kind"] = nlohmann::ordered_json{{"x", 1}, {"type", ordered["kind"]["type"]}, {"y", "why"},
                                         {"data", ordered["kind"]["data"]}, {"z", {true, false}}};
    rev["kind"]["data"]["unknown_member"] = {{"a", 1.5e300}};
    // The indent of 2 spreads the text over many lines, so whitespace between tokens is covered as
    // well.
    auto reversed = Event::from_json(rev.dump(2));
    ASSERT_TRUE(reversed.has_value()) << rev.dump(2) << "\n" << reversed.error().display();
    EXPECT_EQ(*reversed, g.event);
    EXPECT_EQ(reversed->to_json(), g.json);  // unknown members are not written back

    // Array forms of the event and of the kind.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    // The array form has no names, so position alone decides the member. Elements are pushed in
    // the order of kEventMemberNames, and index 4 is the kind, which the next line replaces with
    // its own two-element form of type and data.
    for (const auto& k : kEventMemberNames) arr.push_back(ordered[std::string(k)]);
    arr[4] = nlohmann::ordered_json::array({ordered["kind"]["type"], ordered["kind"]["data"]});
    auto from_array = Event::from_json(arr.dump());
    ASSERT_TRUE(from_array.has_value()) << arr.dump() << "\n" << from_array.error().display();
    EXPECT_EQ(*from_array, g.event);
  }
}

TEST(EventRead, LenientValues) {
  // Each value uses a looser spelling than the writer does: an id in braces and capitals, a time
  // with a space before an offset without a colon, a type given as a one-member object holding
  // null, and a urn:uuid prefix. 14:00 at +0200 is 12:00 UTC, so the time equals that of
  // fixed_event.
  auto e = Event::from_json(
      R"({"id":"{0B9F6C1E-3C1A-4D2B-9F6E-8A7B6C5D4E3F}","stream_id":"run-1","sequence":0,)"
      R"("timestamp":"2025-03-01T14:00:00.120 +0200","kind":{"type":{"WorkflowCompleted":null},"data":{"success":true}},)"
      R"("correlation_id":"urn:uuid:123e4567-e89b-42d3-a456-426614174000","source":"engine"})");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(*e, [] {
    auto x = velk::events::testing::fixed_event(WorkflowCompleted{true});
    x.correlation_id = velk::events::testing::fixed_uuid("123e4567-e89b-42d3-a456-426614174000");
    return x;
  }());
  // causation_id is missing from the input, which reads the same as null.
  EXPECT_FALSE(e->causation_id);

  // Absent optional payload members, the absent `result`, arrays for usage.
  auto k = EventKind::from_json(R"({"type":"LlmCallCompleted","data":{"has_tool_calls":false}})");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  // The two optional members, the message and the usage are all absent, and the result equals a
  // default payload.
  EXPECT_EQ(*k, EventKind(LlmCallCompleted{}));
  k = EventKind::from_json(R"({"type":"LlmCallCompleted","data":{"has_tool_calls":true,"usage":[3,4]}})");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  // Usage is also accepted as an array, with input tokens first.
  EXPECT_EQ(k->get_if<LlmCallCompleted>()->usage, (TokenUsage{3, 4}));
  k = EventKind::from_json(R"({"data":{"has_tool_calls":true,"usage":{"output_tokens":4,"x":[],"input_tokens":3}},"type":"LlmCallCompleted"})");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  // The same usage on the held path, as an object with its members swapped and an unknown one
  // between them.
  EXPECT_EQ(k->get_if<LlmCallCompleted>()->usage, (TokenUsage{3, 4}));
  k = EventKind::from_json(R"({"type":"ToolCallCompleted","data":{"call_id":"c","result_preview":"p","is_error":false,"duration_ms":1}})");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  // An absent result reads as empty text, whereas an explicit null for it is refused in the bad
  // kinds table.
  EXPECT_EQ(k->get_if<ToolCallCompleted>()->result, "");
  k = EventKind::from_json(R"( {"type":"PipelineRequested","data":{"pipeline":"p","inputs":{"a":"1","a":"2"}}} )");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  // In a map of strings a repeated key is allowed and the last value wins, unlike a repeated
  // member of the event or kind, which is an error. The spaces around the object are accepted.
  EXPECT_EQ(k->get_if<PipelineRequested>()->inputs, (StringMap{{"a", "2"}}));
  k = EventKind::from_json(R"({"data":{"pipeline":"p","inputs":{"a":"1","a":"2"}},"type":"PipelineRequested"})");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  // The held path must agree that the last value wins.
  EXPECT_EQ(k->get_if<PipelineRequested>()->inputs, (StringMap{{"a", "2"}}));
  k = EventKind::from_json(R"(["ContextCompacted",{"bytes_saved":-40,"summary":"s","replaces_seq_range":[9,3]}])");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  // The range is kept as given: 9 before 3 is neither swapped nor refused.
  EXPECT_EQ(*k, EventKind(ContextCompacted{{9, 3}, "s", -40}));
  // Escapes are resolved, surrogate pairs joined.
  k = EventKind::from_json(R"({"type":"ResponseReady","data":{"conversation_id":"\u00e9\ud83d\ude00\/\t","content":""}})");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  EXPECT_EQ(k->get_if<ResponseReady>()->conversation_id, "\xc3\xa9\xf0\x9f\x98\x80/\t");
}

// Known members are checked for type and range as they are read, while unknown ones are only
// checked for syntax. That is why 1e400 fails as sequence but 1e999 passes inside x. An integer
// past the u64 maximum, such as 18446744073709551616, is treated as floating point, so it fails on
// its type and not on its range.
TEST(EventRead, BadEventsGiveTheExactMessageAndPosition) {
  struct Case { std::string in, want; };
  // The member is 43 bytes long, so with both braces the missing stream_id is noticed at column
  // 45. substr(5) cuts off the name and colon, leaving the quoted id for the array case: 38 bytes
  // plus two brackets give column 40.
  const std::string ok_id = R"("id":"0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f")";
  // Columns count bytes from the last newline, so empty input fails at column 0. A missing member
  // is noticed at the closing brace, column 2 for {}. A wrong scalar is placed at its last byte:
  // "1" as sequence ends at column 15. A map in that place is reported before its brace, at column
  // 12. A repeated member is reported at the end of its second name, even when the first value was
  // null. Members are handled in text order, so a null id fails before the second id is reached.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"ID\":1}", "missing field `id` at line 1 column 8"},
      {"{" + ok_id + "}", "missing field `stream_id` at line 1 column 45"},
      {golden_events()[0].json + " x", "trailing characters at line 1 column " +
                                           std::to_string(golden_events()[0].json.size() + 2)},
      {"{\"id\":null,\"id\":1}", "invalid type: null, expected a formatted UUID string at line 1 column 10"},
      {"{\"correlation_id\":null,\"correlation_id\":null}", "duplicate field `correlation_id` at line 1 column 39"},
      {"5", "invalid type: integer `5`, expected struct Event at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Event at line 1 column 3"},
      {"null", "invalid type: null, expected struct Event at line 1 column 4"},
      {"[" + ok_id.substr(5) + "]", "invalid length 1, expected struct Event with 8 elements at line 1 column 40"},
      {"[]", "invalid length 0, expected struct Event with 8 elements at line 1 column 2"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a formatted UUID string at line 2 column 9"},
      {"{\"id\":\"xyz\"}", "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 11"},
      {"{\"id\":\"0b9f6c1e\"}", "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at line 1 column 16"},
      {"{\"sequence\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"{\"sequence\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 15"},
      {"{\"sequence\":18446744073709551616}", "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 32"},
      {"{\"sequence\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 15"},
      {"{\"sequence\":{}}", "invalid type: map, expected u64 at line 1 column 12"},
      {"{\"sequence\":1e400}", "number out of range at line 1 column 17"},
      {"{\"timestamp\":\"2025-03-01T12:00:00\"}", "premature end of input at line 1 column 34"},
      {"{\"timestamp\":\"2025-02-30T00:00:00Z\"}", "input is out of range at line 1 column 35"},
      {"{\"timestamp\":\"2025-03-01T12:00:00Zx\"}", "trailing input at line 1 column 36"},
      {"{\"timestamp\":5}", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 14"},
      {"{\"source\":true}", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {"{\"kind\":5}", "invalid type: integer `5`, expected adjacently tagged enum EventKind at line 1 column 9"},
      // Syntax, read and passed over alike.
      {"{\"id\" 1}", "expected `:` at line 1 column 7"},
      {"{\"x\":1,}", "trailing comma at line 1 column 8"},
      {"{\"x\":[1,]}", "trailing comma at line 1 column 9"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":1 \"y\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"x\":{\"a\":1 2}}", "expected `,` or `}` at line 1 column 13"},
      {"{\"x\":tru}", "expected ident at line 1 column 9"},
      {"{\"x\":nul", "EOF while parsing a value at line 1 column 8"},
      {"{\"x\":\"a\\qb\"}", "invalid escape at line 1 column 9"},
      {"{\"x\":\"\\u12\"}", "invalid escape at line 1 column 11"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":-}", "invalid number at line 1 column 7"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":1e}", "invalid number at line 1 column 8"},
      {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"x\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"x\":[1", "EOF while parsing a list at line 1 column 7"},
      {"{\"x\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"x\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"x\":\"ab", "EOF while parsing a string at line 1 column 8"},
      {"{\"x\":@}", "expected value at line 1 column 6"},
      {"{\"x\":NaN}", "expected value at line 1 column 6"},
      {"{\"x\":[1]// c\n}", "expected `,` or `}` at line 1 column 9"},
      {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      // Passed over: number range and surrogate pairing are not checked.
      {"{\"x\":[1e999,\"\\udc00\"]}", "missing field `id` at line 1 column 22"},
      // Read: surrogates must pair.
      {"{\"stream_id\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 21"},
      {"{\"stream_id\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 20"},
      {"{\"stream_id\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 26"},
  };
  // The input is printed on failure, because a message with a column says little without its text.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.in), c.want) << c.in;
}

// On the straight path an error stands at the offending value. On the held path the payload is
// interpreted only once the type is known, so its errors stand just after the type name: [true] as
// data is reported at column 36 when type comes first and at column 42, the closing brace, when
// data does.
TEST(EventRead, BadKindsGiveTheExactMessageAndPosition) {
  // Some messages differ by path as well. Three elements for a pair are "trailing characters" at
  // the third element when read straight, but "invalid length 3" once held, since by then the
  // whole array has been counted.
  struct Case { std::string in, want; };
  // Numbers are chosen just past or well past the field: 4294967296 is 2^32 for a u32,
  // 9223372036854775808 is 2^63 for an i64, and 70000 exceeds the 65535 of a u16. 200.0 is refused
  // for being floating point although its value would fit. An unknown member of 1e999 fails when
  // held, because holding converts the number, but passes when read straight.
  const Case cases[] = {
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"WorkflowCompleted"})", "missing field `data` at line 1 column 28"},
      {R"({"data":{"success":true}})", "missing field `type` at line 1 column 25"},
      {R"({"type":"WorkflowCompleted","type":"X"})", "duplicate field `type` at line 1 column 34"},
      {R"({"type":"WorkflowCompleted","data":{"success":true},"data":1})", "duplicate field `data` at line 1 column 58"},
      {R"({"data":{"success":true},"data":1})", "duplicate field `data` at line 1 column 31"},
      {R"({"data":{"success":true},"type":"WorkflowCompleted","type":1})", "duplicate field `type` at line 1 column 58"},
      {R"({"type":"WorkflowCompleted","data":[true]})",
       "invalid type: sequence, expected struct variant EventKind::WorkflowCompleted at line 1 column 36"},
      {R"({"type":"WorkflowCompleted","data":[ ]})",
       "invalid type: sequence, expected struct variant EventKind::WorkflowCompleted at line 1 column 38"},
      {R"({"type":"WorkflowCompleted","data":5})",
       "invalid type: integer `5`, expected struct variant EventKind::WorkflowCompleted at line 1 column 36"},
      {R"({"data":[true],"type":"WorkflowCompleted"})",
       "invalid type: sequence, expected struct variant EventKind::WorkflowCompleted at line 1 column 42"},
      {R"({"type":"WorkflowCompleted","data":{}})", "missing field `success` at line 1 column 37"},
      {R"({"type":"WorkflowCompleted","data":{"success":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 47"},
      {R"({"type":"user_message_received","data":{}})",
       "unknown variant `user_message_received`, expected one of " + kAllNames + " at line 1 column 31"},
      {R"({"type":"workflowcompleted","data":{}})",
       "unknown variant `workflowcompleted`, expected one of " + kAllNames + " at line 1 column 27"},
      {R"({"type":{"WorkflowCompleted":0},"data":{"success":true}})", "invalid type: integer `0`, expected unit at line 1 column 30"},
      {R"({"type":{"WorkflowCompleted":null,"x":1},"data":{}})", "expected value at line 1 column 34"},
      {R"({"type":{"WorkflowCompleted" null}})", "expected `:` at line 1 column 30"},
      {R"({"type":{"WorkflowCompleted":null)", "EOF while parsing an object at line 1 column 33"},
      {R"({"type":{5:null},"data":{}})", "key must be a string at line 1 column 10"},
      {R"({"type":{)", "EOF while parsing an object at line 1 column 9"},
      {R"({"type":5,"data":{}})", "expected value at line 1 column 9"},
      {R"({"type":null,"data":{}})", "expected value at line 1 column 9"},
      {R"({"type":["WorkflowCompleted"],"data":{}})", "expected value at line 1 column 9"},
      {R"(["WorkflowCompleted",{"success":true}])", "(read fine)"},
      {R"(["WorkflowCompleted"])", "invalid length 1, expected adjacently tagged enum EventKind at line 1 column 21"},
      {R"([])", "invalid length 0, expected adjacently tagged enum EventKind at line 1 column 2"},
      {R"(["WorkflowCompleted",{"success":true},1])", "trailing characters at line 1 column 39"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"([{"WorkflowCompleted":null},{}])", "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"("WorkflowCompleted")", "invalid type: string \"WorkflowCompleted\", expected adjacently tagged enum EventKind at line 1 column 19"},
      {R"({"type":"ToolCallCompleted","data":{"result_preview":"p","is_error":false,"duration_ms":1}})",
       "missing field `call_id` at line 1 column 90"},
      {R"({"type":"ToolCallCompleted","data":{"call_id":"c","result":null}})",
       "invalid type: null, expected a string at line 1 column 63"},
      {R"({"type":"OutboundDispatched","data":{"status":70000}})", "invalid value: integer `70000`, expected u16 at line 1 column 51"},
      {R"({"type":"OutboundDispatched","data":{"status":200.0}})",
       "invalid type: floating point `200.0`, expected u16 at line 1 column 51"},
      {R"({"type":"ShellSessionStarted","data":{"pid":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"({"type":"LlmCallStarted","data":{"iteration":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 47"},
      {R"({"type":"ContextCompacted","data":{"bytes_saved":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 68"},
      {R"({"type":"ContextCompacted","data":{"replaces_seq_range":[1,2,3]}})", "trailing characters at line 1 column 62"},
      {R"({"type":"ContextCompacted","data":{"replaces_seq_range":[1]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 59"},
      {R"({"type":"ContextCompacted","data":{"replaces_seq_range":{}}})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 56"},
      {R"({"data":{"replaces_seq_range":[1,2,3]},"type":"ContextCompacted"})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 65"},
      {R"({"data":{"replaces_seq_range":[1,2,3]},"type":"ContextCompacted" , "x":1})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 65"},
      {R"({"type":"PipelineRequested","data":{"pipeline":"p","inputs":{"a":1}}})",
       "invalid type: integer `1`, expected a string at line 1 column 66"},
      {R"({"type":"PipelineRequested","data":{"pipeline":"p"}})", "missing field `inputs` at line 1 column 51"},
      {R"({"type":"LlmCallCompleted","data":{"has_tool_calls":true,"usage":{"input_tokens":1}}})",
       "missing field `output_tokens` at line 1 column 83"},
      {R"({"type":"LlmCallCompleted","data":{"has_tool_calls":true,"usage":[1]}})",
       "invalid length 1, expected struct TokenUsage with 2 elements at line 1 column 68"},
      {R"({"type":"LlmCallCompleted","data":{"has_tool_calls":true,"usage":[1,2,3]}})", "trailing characters at line 1 column 71"},
      {R"({"data":{"has_tool_calls":true,"usage":[1,2,3]},"type":"LlmCallCompleted"})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 74"},
      {R"({"type":"LlmCallCompleted","data":{"has_tool_calls":true,"usage":"3"}})",
       "invalid type: string \"3\", expected struct TokenUsage at line 1 column 68"},
      {R"({"type":"LlmCallCompleted","data":{"has_tool_calls":true,"usage":{"input_tokens":1,"input_tokens":1}}})",
       "duplicate field `input_tokens` at line 1 column 97"},
      {R"({"type":"ResumeForked","data":{"parent_stream_id":"p","fork_at_step":"b"}})",
       "missing field `parent_correlation_id` at line 1 column 73"},
      {R"({"type":"MemoryDeleted","data":{"key":"k","previous_value_seq":null}})",
       "invalid type: null, expected u64 at line 1 column 67"},
      {R"({"data":{"key":"k","previous_value_seq":null},"type":"MemoryDeleted"})",
       "invalid type: null, expected u64 at line 1 column 69"},
      {R"({"data":{"success":true,"x":1e999},"type":"WorkflowCompleted"})", "number out of range at line 1 column 33"},
      {R"({"type":"WorkflowCompleted","data":{"success":true,"x":1e999}})", "(read fine)"},
      {R"({"type":"WorkflowCompleted","data":{"success":true}} x)", "trailing characters at line 1 column 54"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_error(c.in), c.want) << c.in;

  // Inside an event, errors are placed the same way (the kind stands on line 2).
  EXPECT_EQ(read_error(event_with_kind(R"({"type":"WorkflowCompleted","data":{"success":1}})")),
            "invalid type: integer `1`, expected a boolean at line 2 column 47");
  // The held counterpart of the case above: column 49 is the kind's closing brace, not the 1 that
  // has the wrong type.
  EXPECT_EQ(read_error(event_with_kind(R"({"data":{"success":1},"type":"WorkflowCompleted"})")),
            "invalid type: integer `1`, expected a boolean at line 2 column 49");
}

TEST(EventRead, NestingLimitAndDeepInput) {
  // With closed set to false only the opening brackets are produced, which gives input that ends
  // while arrays are still open.
  auto nested = [](std::size_t depth, bool closed = true) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : "");
  };
  // The kind object is depth 2 and "data" depth 3; a held payload counts the
  // arrays of an unknown member too: 124 more reach the limit of 127.
  auto held = [&](std::size_t depth) {
    // Putting data before type forces the held path. The arrays belong to an unknown member, so
    // nothing but the nesting limit can refuse them.
    return R"({"data":{"success":true,"x":)" + nested(depth) + R"(},"type":"WorkflowCompleted"})";
  };
  EXPECT_EQ(kind_error(held(125)), "(read fine)");  // 2 + 125 = 127 open at once
  // One array more than allowed: 2 objects and 126 arrays make 128 levels. find gives a zero-based
  // offset, so adding 126 gives the one-based column of the 126th bracket, the one that is
  // refused.
  const std::string over = held(126);
  EXPECT_EQ(kind_error(over), "recursion limit exceeded at line 1 column " +
                                  std::to_string(over.find('[') + 126));
  // Inside an event the kind sits one level deeper.
  EXPECT_EQ(read_error(event_with_kind(held(124))), "(read fine)");
  EXPECT_EQ(read_error(event_with_kind(held(125))),
            "recursion limit exceeded at line 2 column " + std::to_string(held(125).find('[') + 125));
  // Read straight from the text, unknown members are passed over at any depth.
  EXPECT_EQ(kind_error(R"({"type":"WorkflowCompleted","data":{"success":true,"x":)" + nested(200) + "}}"),
            "(read fine)");

  // A million open arrays: passed over, held, or as the value itself.
  const std::string deep = nested(1'000'000);
  // Input this deep would be likely to exhaust the stack if the reader recursed once for each
  // bracket, so these cases also check that passing over nested values does not do so.
  const std::string open = nested(1'000'000, false);
  // 5 bytes of prefix, 2,000,000 brackets and the closing brace put the missing id at column
  // 2000006.
  EXPECT_EQ(read_error("{\"x\":" + deep + "}"), "missing field `id` at line 1 column 2000006");
  // The text ends after 5 + 1,000,000 bytes with arrays still open, so the error names a list and
  // not the object around it.
  EXPECT_EQ(read_error("{\"x\":" + open), "EOF while parsing a list at line 1 column 1000005");
  EXPECT_EQ(kind_error(R"({"type":"WorkflowCompleted","data":{"success":true,"x":)" + deep + "}}"), "(read fine)");
  // The prefix is 13 bytes long and the 126th bracket is refused, hence column 139. Reading stops
  // there, however many brackets follow.
  EXPECT_EQ(kind_error(R"({"data":{"x":)" + deep + R"(},"type":"WorkflowCompleted"})"),
            "recursion limit exceeded at line 1 column 139");
  // The outer array is taken as the array form of an event, whose first element must be the id.
  // The second bracket is therefore a type error, reported at column 1 without going deeper.
  EXPECT_EQ(read_error(deep), "invalid type: sequence, expected a formatted UUID string at line 1 column 1");
  // Likewise for a kind, whose array form starts with the variant name.
  EXPECT_EQ(kind_error(deep), "invalid type: sequence, expected variant identifier at line 1 column 1");
  // An object needs a string key, so the second brace is refused at once and the depth never
  // builds up.
  EXPECT_EQ(read_error(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
}
