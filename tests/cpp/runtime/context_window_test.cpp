/*
 * Checks how a run's history is prepared for the model: messages are grouped into turns, old tool
 * results give way to short placeholders, stored events become messages, and a history becomes a
 * plain transcript. Small helpers build the messages and events, and the tests compare the results
 * with complete expected values, so a change of wording or of one byte fails here. The arrow and
 * the ellipsis in expected texts are written as UTF-8 escapes, three bytes each.
 */
#include "runtime/context_window.hpp"

#include <gtest/gtest.h>
#include "runtime/compaction.hpp"

namespace velk::runtime {
namespace {

using events::Message;
using events::ToolCallInfo;

// Without `text` the assistant message carries the call alone. A result belongs to this call when
// it is built with the same `id`.
Message call_turn(const std::string& id, const std::string& tool, const std::string& args,
                  std::optional<std::string> text = std::nullopt) {
  return Message::assistant(std::move(text), {ToolCallInfo{id, tool, args}});
}

// A prefix then `n` tool turns, each an assistant call and its result.
std::vector<Message> turns(std::size_t n) {
  // The prefix takes indexes 0 and 1, so turn i has its call at 2 + 2i and its result at 3 + 2i.
  std::vector<Message> m{Message::system("sys"), Message::user("task")};
  for (std::size_t i = 0; i < n; ++i) {
    auto id = "c" + std::to_string(i);
    // The raw strings leave the quotes unescaped; for i = 0 the pieces join to {"path":"f0"}.
    m.push_back(call_turn(id, "read_file", R"({"path":"f)" + std::to_string(i) + R"("})"));
    m.push_back(Message::tool_result(id, "out" + std::to_string(i)));
  }
  return m;
}

TEST(MaskObservations, WindowKeepsNewestTurnsAndMasksOnlyOlderOnes) {
  // With as many turns as the window holds, no turn is older than it and the list comes back
  // equal.
  auto ten = turns(10);
  EXPECT_EQ(mask_observations(ten, 10), ten);

  auto eleven = turns(11);
  // One turn more than the window pushes out turn 0, whose result sits at index 3. Its content
  // "out0" gives the "4 chars" of the placeholder.
  auto masked = mask_observations(eleven, 10);
  ASSERT_EQ(masked.size(), eleven.size());
  EXPECT_EQ(masked[3], Message::tool_result("c0", "[masked: read_file(\"f0\") \xE2\x86\x92 ok, 4 chars]"));
  // Index 4 is the call of turn 1, the oldest turn still inside the window.
  for (std::size_t i = 4; i < eleven.size(); ++i) EXPECT_EQ(masked[i], eleven[i]) << i;

  // Prefix only, or empty: copied.
  std::vector<Message> prefix{Message::system("s")};
  EXPECT_EQ(mask_observations(prefix, 0), prefix);
  EXPECT_TRUE(mask_observations(std::vector<Message>{}, 0).empty());
}

TEST(MaskObservations, PlaceholderTable) {
  // The two lengths lie on either side of the limit for assistant text in an old turn: 200 bytes
  // stay, 201 are cut.
  const std::string text200(200, 'a');
  const std::string text201(201, 'a');
  struct Case {
    Message assistant;
    Message result;
    Message want_assistant;
    std::string want_result;
  };
  const std::vector<Case> cases = {
      // status error by prefix; shell call without "command" has no label
      {call_turn("x", "execute_shell_command", R"({"cmd":"ls"})"), Message::tool_result("x", "[denied by policy] no"),
       call_turn("x", "execute_shell_command", R"({"cmd":"ls"})"),
       "[masked: execute_shell_command \xE2\x86\x92 error, 21 chars]"},
      // other tools: the first string member in key order
      {call_turn("x", "custom", R"({"b":1,"c":"cv","a":"av"})"), Message::tool_result("x", "r"),
       call_turn("x", "custom", R"({"b":1,"c":"cv","a":"av"})"), "[masked: custom(\"av\") \xE2\x86\x92 ok, 1 chars]"},
      // a result without a matching call
      {call_turn("x", "read_file", "{}"), Message::tool_result("zz", "abc"), call_turn("x", "read_file", "{}"),
       "[masked: unknown \xE2\x86\x92 ok, 3 chars]"},
      // unparsable arguments give no label; text of 200 bytes stays whole
      {call_turn("x", "read_file", "not json", text200), Message::tool_result("x", ""),
       call_turn("x", "read_file", "not json", text200), "[masked: read_file \xE2\x86\x92 ok, 0 chars]"},
      // text of 201 bytes is cut to 200 plus an ellipsis; empty label counts as none
      {call_turn("x", "write_memory", R"({"key":""})", text201), Message::tool_result("x", "ok"),
       call_turn("x", "write_memory", R"({"key":""})", text200 + "\xE2\x80\xA6"),
       "[masked: write_memory \xE2\x86\x92 ok, 2 chars]"},
  };
  for (const auto& c : cases) {
    // The case fills indexes 1 and 2, and a newer turn follows at 3 and 4. With a window of 1 the
    // case is therefore the turn that gets masked.
    std::vector<Message> in{Message::system("s"), c.assistant, c.result, call_turn("n", "t", "{}"),
                            Message::tool_result("n", "new")};
    auto out = mask_observations(in, 1);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[1], c.want_assistant);
    // std::get throws if the entry is no longer a tool result, so this also checks that masking
    // keeps the kind of message.
    EXPECT_EQ(std::get<Message::ToolResult>(out[2].value).content, c.want_result);
    EXPECT_EQ(out[4], in[4]);
  }
}

TEST(GroupTurns, FinalAssistantWithoutCallsIsATurnAndStrayResultsAreSingle) {
  std::vector<Message> m{Message::tool_result("a", "x"), call_turn("b", "t", "{}"), Message::tool_result("b", "y"),
                         Message::user("u"), Message::assistant(std::string("done"))};
  // Each group is a flag and a half-open index range, and the ranges cover the list without gaps.
  // {true, 1, 3} is the call with its result; the flag is true for the groups that an assistant
  // message opens.
  std::vector<Turn> want{{false, 0, 1}, {true, 1, 3}, {false, 3, 4}, {true, 4, 5}};
  EXPECT_EQ(group_turns(m), want);
}

TEST(TruncateLabel, CutsAtCharacterBoundaryBeforeByte59) {
  // A label of 60 bytes still passes whole; from 61 on it is cut to at most 59 bytes plus the
  // ellipsis.
  EXPECT_EQ(truncate_label(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(truncate_label(std::string(61, 'a')), std::string(59, 'a') + "\xE2\x80\xA6");
  // A two-byte character at bytes 58-59 does not fit into 59 bytes.
  std::string s = std::string(58, 'a') + "\xC3\xA9" + "bbb";
  // The input has 58 + 2 + 3 = 63 bytes. A cut at 59 would leave the first half of the two-byte
  // character, so it moves back to 58.
  EXPECT_EQ(truncate_label(s), std::string(58, 'a') + "\xE2\x80\xA6");
}

// The sequence is set by hand so that the compaction ranges in the test can refer to events by
// fixed numbers.
events::Event ev(std::uint64_t seq, events::EventKind kind) {
  auto e = events::Event::create("s", std::move(kind), "engine");
  e.sequence = seq;
  return e;
}

TEST(HistoryItems, EventsBecomeMessagesAndCompactedRangesTheirSummary) {
  auto reply = Message::assistant(std::string("hi"));
  std::vector<events::Event> evs = {
      ev(1, events::LlmCallStarted{}),
      ev(2, events::LlmCallCompleted{.response_message = reply}),
      ev(3, events::ToolCallCompleted{.call_id = "c", .result = "", .result_preview = ""}),
      ev(4, events::LlmCallCompleted{.content_preview = "pv"}),
      ev(5, events::ContextCompacted{.replaces_seq_range = {2, 3}, .summary = "first"}),
      ev(6, events::ContextCompacted{.replaces_seq_range = {2, 4}, .summary = "second"}),
      ev(7, events::ToolCallCompleted{.call_id = "d", .result = "r7", .result_preview = "p"}),
      ev(8, events::ContextCompacted{.replaces_seq_range = {7, 7}, .summary = "third"}),
      ev(9, events::UserMessageReceived{.content = Message::user("u"), .connector = "c"}),
  };
  auto items = history_items(evs);
  // Ranges include both ends, as {7, 7} shows, and a summary stands at the first sequence of its
  // range, not at that of its compaction event. Both of the first two ranges start at 2, where
  // "first" takes the place; event 4, covered by the second range, yields no message of its own.
  // Event 1 marks the start of a call and gives nothing.
  std::vector<std::pair<std::uint64_t, Message>> want = {
      {2, Message::system("[compacted history]\nfirst")},
      {7, Message::system("[compacted history]\nthird")},
      {9, Message::user("u")},
  };
  EXPECT_EQ(items, want);

  // Without compactions: an empty result shows its (empty) preview, a
  // completion without a message its preview as assistant text.
  std::vector<events::Event> plain(evs.begin(), evs.begin() + 4);
  std::vector<Message> want_plain = {reply, Message::tool_result("c", ""), Message::assistant(std::string("pv"))};
  EXPECT_EQ(history_messages(plain), want_plain);
}

TEST(ContextBuildErrorText, ShowsSizeBeforeCap) {
  EXPECT_EQ(ContextBuildError::hard_cap(700000, 600000).message(),
            "context exceeds hard cap: 700000 chars > 600000 hard cap");
  EXPECT_EQ(ContextBuildError::store(events::StoreError::connection("gone")).message(),
            "event store error: connection error: gone");
}

TEST(CompactionTranscript, OneLinePerShownMessage) {
  std::vector<Message> m{Message::system("[compacted history]\nS"), Message::user("q"),
                         Message::user_multimodal({events::ContentPart::text("img")}),
                         Message::assistant(std::nullopt, {ToolCallInfo{"a", "t", "{}"}}),
                         Message::assistant(std::string("said")), Message::tool_result("a", "res")};
  // Six messages give four entries: the multimodal user message and the assistant message that
  // holds just a call are left out. The system text appears without a role in front.
  EXPECT_EQ(compaction_transcript(m), "[compacted history]\nS\nUser: q\nAssistant: said\nTool result: res\n");
  // Pins the length of the prompt in bytes, so an edit of its text also needs a new number here.
  EXPECT_EQ(kCompactionPrompt.size(), 395u);
}

}  // namespace
}  // namespace velk::runtime
