/*
 * Pins the exact text, icon, colour and depth that describe_event yields for an event, and the
 * coloured lines that format_event prints. Events come from one helper that fixes sequence, source
 * and time, so the expected bytes can be written out in full. A table drives the summaries and
 * also shows that no event kind was left out. The later tests cover cutting long text, the layout
 * of header and body, and control bytes carried in event data.
 */
#include "cli/describe.hpp"

#include <gtest/gtest.h>

#include "cli/event_lines.hpp"

namespace velk::cli {
namespace {

using namespace velk::events;
using C = SummaryColour;

// Sequence and timestamp are overwritten after create, since a value taken from the clock could
// not be compared byte for byte. The last argument of from_utc is nanoseconds: 42'000'000 prints
// as .042.
Event ev(EventKind k, std::uint64_t seq = 7) {
  Event e = Event::create("s1", std::move(k), "src");
  e.sequence = seq;
  e.timestamp = *core::Timestamp::from_utc(2026, 1, 2, 9, 5, 3, 42'000'000);
  return e;
}

// Parsed during static initialisation and dereferenced unchecked, so the literal has to stay a
// well-formed UUID.
const core::Uuid kUuid = *core::Uuid::parse("123e4567-e89b-42d3-a456-426614174000");

// An event and the summary expected for it, filled by position. The icon is only a view, which
// works because the rows pass string literals that outlive the table.
struct Case {
  EventKind kind;
  std::string label, text, detail;
  std::string_view icon;
  C colour;
  int depth;
};

// One case per kind, in kind order, plus the branches that change icon,
// colour or wording.
TEST(CliDescribe, EveryKind) {
  // A message that yields no user text shows <multimodal>, but a caption beside an image is used.
  // Context size is divided by 1024 and rounded down, so 1023 chars give ~0k and 2048 give ~2k. A
  // missing response leaves the blank after tokens=n/a in place. A finished tool call shows
  // "prev", its third field, and not "full". Saved bytes carry a sign: 0 is +0 in cyan, -12 is
  // yellow. The disconnect reason is matched by case: "shutdown" is cyan, "Shutdown" yellow.
  const std::vector<Case> cases = {
      {UserMessageReceived{events::Message::user("hi"), "cli"}, "User", "cli: hi", "connector: cli\nhi", "@", C::Cyan, 0},
      {UserMessageReceived{events::Message::user_multimodal({events::ContentPart::image_base64("image/png", "AA"),
                                                           events::ContentPart::text("caption")}),
                           "tg"},
       "User", "tg: caption", "connector: tg\ncaption", "@", C::Cyan, 0},
      {UserMessageReceived{events::Message::user_multimodal({events::ContentPart::image_base64("image/png", "AA")}), "tg"},
       "User", "tg: <multimodal>", "connector: tg\n<multimodal>", "@", C::Cyan, 0},
      {UserMessageReceived{events::Message::assistant("x"), "tg"}, "User", "tg: <multimodal>", "connector: tg\n<multimodal>",
       "@", C::Cyan, 0},
      {ScheduledTaskTriggered{"e1", "daily"}, "Scheduled", "e1: daily", "entry: e1\ntask: daily", "*", C::Cyan, 0},
      {AgentProcessingStarted{"c1"}, "Processing", "conversation=c1", "conversation: c1", "▸", C::None, 1},
      {AgentProcessingCompleted{"c1", false}, "Completed", "FAIL conversation=c1", "conversation: c1\nsuccess: false",
       "✗", C::Red, 1},
      {LlmCallStarted{1, 3, 1023}, "LLM call", "iter=1 msgs=3 ~0k", "iteration: 1\nmessages: 3\ncontext: 1023 chars (~0k)",
       "·", C::None, 2},
      {LlmCallStarted{1, 3, 2048}, "LLM call", "iter=1 msgs=3 ~2k", "iteration: 1\nmessages: 3\ncontext: 2048 chars (~2k)",
       "·", C::None, 2},
      {LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt}, "LLM done", "tokens=n/a ",
       "tokens: n/a\ntool_calls: false\n", "✓", C::Green, 2},
      {LlmCallCompleted{std::nullopt, true, TokenUsage{10, 5}, "hello"}, "LLM done", "tokens=10in/5out +tools hello",
       "tokens: 10in/5out\ntool_calls: true\nresponse: hello", "✓", C::Green, 2},
      {ToolCallRequested{"web_search", "{\"q\":1}", "call1"}, "Tool: web_search", "{\"q\":1}",
       "call_id: call1\ntool: web_search\nargs: {\"q\":1}", "⚙", C::Magenta, 2},
      {ApprovalRequested{"a1", "s1", "rm -rf", "why", "terminal"}, "Approval", "terminal: rm -rf",
       "id: a1\nchannel: terminal\nrm -rf\nexplanation: why", "?", C::Yellow, 2},
      {ApprovalGranted{"a1", "s1", "alice", "fine"}, "Approved", "by alice", "id: a1\ndecided_by: alice\nreason: fine",
       "✓", C::Green, 2},
      {ApprovalDenied{"a1", "s1", "bob", std::nullopt}, "Denied", "by bob", "id: a1\ndecided_by: bob", "✗", C::Red, 2},
      {ApprovalDenied{"a1", "s1", "bob", "timeout"}, "Denied", "by bob: timeout",
       "id: a1\ndecided_by: bob\nreason: timeout", "✗", C::Red, 2},
      {ToolCallCompleted{"call1", "full", "prev", true, 12}, "Tool done", "12ms prev",
       "call_id: call1\nduration: 12ms\nerror: true\nresult: prev", "✗", C::Red, 2},
      {IntentionEmitted{"ReadFile", "{}"}, "Intention", "ReadFile", "tag: ReadFile\ndata: {}", "!", C::Yellow, 2},
      {IntentionEvaluated{"ReadFile", "allow"}, "Contract", "ReadFile: allow", "tag: ReadFile\nverdict: allow", "=",
       C::Yellow, 2},
      {ResponseReady{"c1", "done"}, "Response", "done", "conversation: c1\ndone", "»", C::Green, 0},
      {WorkflowStarted{"go", 3}, "Workflow", "3 node(s) — go", "nodes: 3\nmessage: go", "◆", C::Cyan, 0},
      {WorkflowNodeStarted{"n1", "plan"}, "WF:n1", "plan", "node: n1\nplan", "▸", C::Cyan, 1},
      {WorkflowNodeCompleted{"n1", true}, "WF:n1", "ok", "node: n1\nsuccess: true", "✓", C::Green, 1},
      {WorkflowCompleted{false}, "WF done", "FAIL", "success: false", "✗", C::Red, 0},
      {MemoryWritten{"k", "v", 4}, "Memory", "k (overwrite) = v", "key: k (overwrite)\nvalue: v", "+", C::Cyan, 1},
      {MemoryDeleted{"k", 4}, "Memory del", "k", "key: k", "✗", C::Yellow, 1},
      {ContextCompacted{{1, 9}, "sum", 0}, "Compact", "seq=1..=9 +0 bytes",
       "replaces: 1..=9\nbytes_saved: 0\nsummary: sum", "~", C::Cyan, 1},
      {ContextCompacted{{1, 9}, "sum", -12}, "Compact", "seq=1..=9 -12 bytes",
       "replaces: 1..=9\nbytes_saved: -12\nsummary: sum", "~", C::Yellow, 1},
      {ShellSessionStarted{"s1", 42, "/bin/sh"}, "Shell", "/bin/sh pid=42", "stream: s1\nshell: /bin/sh\npid: 42", "$",
       C::Cyan, 1},
      {ShellSessionClosed{"s1", "idle"}, "Shell closed", "reason=idle", "stream: s1\nreason: idle", "$", C::Dim, 1},
      {PipelineRequested{"main", {}}, "Pipeline", "pipeline=main inputs=[]", "pipeline: main\n", "●", C::Cyan, 0},
      {PipelineRequested{"main", {{"a", "1"}, {"b", "2"}}}, "Pipeline", "pipeline=main inputs=[a, b]",
       "pipeline: main\n  a: 1\n  b: 2\n", "●", C::Cyan, 0},
      {PipelineCompleted{"main", true, std::nullopt, std::nullopt}, "Pipeline done", "pipeline=main ok",
       "pipeline: main\nsuccess: true\n", "✓", C::Green, 0},
      // Text follows the error, icon and colour follow success.
      {PipelineCompleted{"main", true, "out", "boom"}, "Pipeline done", "pipeline=main FAIL error=boom",
       "pipeline: main\nsuccess: true\nerror: boom\noutput: out\n", "✓", C::Green, 0},
      {McpServerConnected{"fs", 4}, "MCP up", "fs (4 tools)", "server: fs\ntools: 4", "◆", C::Green, 0},
      {McpServerDisconnected{"fs", "shutdown"}, "MCP down", "fs — shutdown", "server: fs\nreason: shutdown", "◇",
       C::Cyan, 0},
      {McpServerDisconnected{"fs", "Shutdown"}, "MCP down", "fs — Shutdown", "server: fs\nreason: Shutdown", "◇",
       C::Yellow, 0},
      {ResumeForked{"0123456789abcdef0123456789abcdef0123", kUuid, "write"}, "Resume",
       "from 0123456789abcdef0123456789abcdef0123 at step 'write'",
       "parent: 0123456789abcdef0123456789abcdef0123\nparent_corr: 123e4567-e89b-42d3-a456-426614174000\nfork_at: write",
       "↩", C::Magenta, 0},
      {OutboundDispatched{"hook", "webhook", 200, "PipelineCompleted"}, "→hook", "webhook HTTP 200 (on PipelineCompleted)",
       "sink: hook\ntype: webhook\nstatus: 200\ntriggered_by: PipelineCompleted", "↗", C::Green, 0},
      {OutboundFailed{"hook", "webhook", "refused", "x"}, "→hook FAIL", "webhook: refused",
       "sink: hook\ntype: webhook\ntriggered_by: x\nreason: refused", "⚠", C::Red, 0},
  };
  std::vector<bool> seen(kKindCount);
  for (const auto& c : cases) {
    const EventSummary s = describe_event(ev(c.kind));
    const auto name = c.kind.name();
    seen[c.kind.index()] = true;
    EXPECT_EQ(s.label, c.label) << name;
    EXPECT_EQ(s.text, c.text) << name;
    EXPECT_EQ(s.detail, c.detail) << name;
    EXPECT_EQ(s.icon, c.icon) << name;
    EXPECT_EQ(s.colour, c.colour) << name;
    EXPECT_EQ(s.depth, c.depth) << name;
  }
  // Fails for a kind that has no row above, so a new kind needs a new case. The name printed is
  // right only while kKinds keeps the order of the variant index.
  for (std::size_t i = 0; i < kKindCount; ++i) EXPECT_TRUE(seen[i]) << kKinds[i].name;
}

TEST(CliDescribe, CutsKeepCharactersWhole) {
  // Bytes 79..81 form one three-byte character: the text stops at byte 78.
  const std::string args = std::string(78, 'a') + "€";
  // The string is 81 bytes long; a plain cut at 80 would keep two of the three bytes of the last
  // character and print broken UTF-8.
  EXPECT_EQ(describe_event(ev(ToolCallRequested{"t", args, "c"})).text, std::string(78, 'a'));
  const std::string eighty(80, 'b');
  EXPECT_EQ(describe_event(ev(ToolCallRequested{"t", eighty, "c"})).text, eighty);
  // The limit is inclusive: 80 bytes pass unchanged, 81 lose the last one, and no ellipsis marks
  // the cut.
  EXPECT_EQ(describe_event(ev(ToolCallRequested{"t", eighty + "c", "c"})).text, eighty);
}

TEST(CliEventLines, LayoutColoursAndBodies) {
  // Sequence padded to four, time of day with truncated milliseconds, no colour code for None.
  EXPECT_EQ(format_event(ev(AgentProcessingStarted{"c1"}), false),
            "  \x1b[2m#7    09:05:03.042\x1b[0m \x1b[1magent_processing_started\x1b[0m \x1b[2msource=src\x1b[0m\n"
            "    conversation=c1\x1b[0m\n");
  // The padding is a minimum width, so a six-digit sequence is printed whole and pushes the time
  // to the right. Dim, unlike None, writes a code before the name and the body.
  Event wide = ev(ShellSessionClosed{"s", "idle"}, 123456);
  EXPECT_EQ(format_event(wide, false),
            "  \x1b[2m#123456 09:05:03.042\x1b[0m \x1b[2m\x1b[1mshell_session_closed\x1b[0m \x1b[2msource=src\x1b[0m\n"
            "    \x1b[2mreason=idle\x1b[0m\n");
  // Depth 2: four blanks before "#", six before the body; verbose shows the detail.
  Event deep = ev(ApprovalGranted{"a1", "s1", "alice", std::nullopt});
  // 999.6 ms has to print as .999; rounding would give 1000 and call for a carry into the next
  // second, here even into the next day.
  deep.timestamp = *core::Timestamp::from_utc(2026, 1, 2, 23, 59, 59, 999'600'000);
  // Each detail line gets its own indent, dim code and reset, while the green of the event stays
  // on its name. With no reason given, the detail has no line for it.
  EXPECT_EQ(format_event(deep, true),
            "    \x1b[2m#7    23:59:59.999\x1b[0m \x1b[32m\x1b[1mapproval_granted\x1b[0m \x1b[2msource=src\x1b[0m\n"
            "      \x1b[2mid: a1\x1b[0m\n      \x1b[2mdecided_by: alice\x1b[0m\n");
  // A detail ending in "\n": no empty body line.
  std::string done = format_event(ev(PipelineCompleted{"main", true, std::nullopt, std::nullopt}), true);
  // Drops the header line and compares the body alone. Splitting this detail at its newlines would
  // yield an empty third piece, which must not become a line.
  EXPECT_EQ(done.substr(done.find('\n') + 1),
            "  \x1b[2mpipeline: main\x1b[0m\n  \x1b[2msuccess: true\x1b[0m\n");
}

TEST(CliEventLines, EventDataCannotControlTheTerminal) {
  // The payload mixes a window-title sequence ended by BEL, a clear-screen code, a CRLF, a tab, a
  // lone CR and 0x9b, the one-byte form of ESC [.
  Event e = ev(ResponseReady{"c1", "ok\x1b]0;pwned\x07 \x1b[2J\r\nnext\tline\r\x9b"});
  // The source is printed in the header, so this covers a second path besides the body.
  e.source = "src\x1b[31m";
  const std::string out = format_event(e, true);
  EXPECT_NE(out.find("source=src\\x1b[31m"), std::string::npos) << out;
  // The CR before the newline is dropped: the line's own reset code follows [2J directly.
  EXPECT_NE(out.find("ok\\x1b]0;pwned\\x07 \\x1b[2J\x1b[0m\n"), std::string::npos) << out;
  // A CR with no newline after it is shown as visible text, while a tab passes through.
  EXPECT_NE(out.find("next\tline\\x0d"), std::string::npos) << out;
  // The only ESC bytes left are our own style codes.
  std::size_t pos = 0, escapes = 0;
  while ((pos = out.find('\x1b', pos)) != std::string::npos) {
    EXPECT_EQ(out[pos + 1], '[') << out;
    // Style codes have one or two digits here, so the m sits at offset 3, as in ESC [2m, or at 4,
    // as in ESC [31m.
    EXPECT_TRUE(out[pos + 3] == 'm' || out[pos + 4] == 'm') << out;
    ++pos;
    ++escapes;
  }
  // Without a single ESC the loop would check nothing and pass for the wrong reason.
  EXPECT_GT(escapes, 0u);
}

}  // namespace
}  // namespace velk::cli
