/*
 * Turns an event into the label, texts, icon, colour and depth that displays show. describe_event
 * visits the payload, overload resolution picks the matching describe function at compile time,
 * and the depth is then filled in from a table indexed by kind. The overloads follow one pattern:
 * the one-line text shortens long values with cut_to_bytes, while the detail repeats them in full
 * as the payload holds them. Nothing here keeps state, so the same payload gives the same summary.
 */
#include "cli/describe.hpp"

#include <fmt/format.h>

#include <array>

#include "cli/text.hpp"

namespace velk::cli {
namespace {

using namespace velk::events;
using C = SummaryColour;

// EventSummary holds its icon as a view, so icons must have static storage, as these constants and
// the literals below do.
constexpr std::string_view kOk = "✓";
constexpr std::string_view kFail = "✗";

std::string_view ok_icon(bool ok) { return ok ? kOk : kFail; }
C ok_colour(bool ok) { return ok ? C::Green : C::Red; }
const char* boolean(bool b) { return b ? "true" : "false"; }

// Depth by kind, indexed by the kind's position.
constexpr std::array<std::uint8_t, kKindCount> kDepth = [] {
  // Starts as all zeros, so a kind that neither list below names stays at depth 0, the outermost
  // level.
  std::array<std::uint8_t, kKindCount> d{};
  // The table is built at compile time, so an index outside it would stop the build rather than
  // corrupt memory.
  auto set = [&](KindId k, std::uint8_t v) { d[static_cast<std::size_t>(k)] = v; };
  // Depth 1 holds what happens inside a conversation or workflow: agent turns, nodes, memory,
  // compaction and shell sessions.
  for (KindId k : {KindId::AgentProcessingStarted, KindId::AgentProcessingCompleted, KindId::WorkflowNodeStarted,
                   KindId::WorkflowNodeCompleted, KindId::MemoryWritten, KindId::MemoryDeleted,
                   KindId::ContextCompacted, KindId::ShellSessionStarted, KindId::ShellSessionClosed})
    set(k, 1);
  // Depth 2 holds the steps nested inside a turn: model calls, tool calls, approvals and
  // intentions.
  for (KindId k : {KindId::LlmCallStarted, KindId::LlmCallCompleted, KindId::ToolCallRequested,
                   KindId::ApprovalRequested, KindId::ApprovalGranted, KindId::ApprovalDenied,
                   KindId::ToolCallCompleted, KindId::IntentionEmitted, KindId::IntentionEvaluated})
    set(k, 2);
  return d;
}();

// A plain message gives its whole text and a multimodal one its first text part, ignoring later
// ones. Without a text part the placeholder is returned, so the result is empty only when the
// chosen text is.
std::string user_message_text(const events::Message& m) {
  if (auto* u = std::get_if<events::Message::User>(&m.value)) return u->text;
  if (auto* mm = std::get_if<events::Message::UserMultimodal>(&m.value))
    for (const auto& part : mm->parts)
      if (auto* t = std::get_if<events::ContentPart::Text>(&part.value)) return t->text;
  return "<multimodal>";
}

// Usage that was not reported reads "n/a", which keeps it apart from a reported zero: 1200 and 80
// give "1200in/80out", two zeros give "0in/0out".
std::string tokens(const std::optional<TokenUsage>& u) {
  return u ? fmt::format("{}in/{}out", u->input_tokens, u->output_tokens) : not_available();
}

// Shared by the granted and denied summaries so that both details have the same layout. The reason
// line depends on presence, not content, so an empty reason still gets its line.
std::string approval_detail(std::string_view id, std::string_view by, const std::optional<std::string>& reason) {
  std::string d = fmt::format("id: {}\ndecided_by: {}", id, by);
  if (reason) d += fmt::format("\nreason: {}", *reason);
  return d;
}

// One function per payload type; label, icon and colour sit next to the texts
// they belong with. Depth comes from the table above.
EventSummary describe(const UserMessageReceived& p) {
  std::string msg = user_message_text(p.content);
  // Fields are given in the order of EventSummary and depth is left out, here and in the other
  // overloads; it stays 0 until describe_event sets it.
  return {"User", fmt::format("{}: {}", p.connector, cut_to_bytes(msg, 80)),
          fmt::format("connector: {}\n{}", p.connector, msg), "@", C::Cyan};
}
EventSummary describe(const ScheduledTaskTriggered& p) {
  return {"Scheduled", fmt::format("{}: {}", p.entry_id, cut_to_bytes(p.task, 60)),
          fmt::format("entry: {}\ntask: {}", p.entry_id, p.task), "*", C::Cyan};
}
EventSummary describe(const AgentProcessingStarted& p) {
  return {"Processing", fmt::format("conversation={}", p.conversation_id),
          fmt::format("conversation: {}", p.conversation_id), "▸", C::None};
}
EventSummary describe(const AgentProcessingCompleted& p) {
  // Success is left unsaid in the text and only failure gets a prefix: "conversation=c1" against
  // "FAIL conversation=c1".
  return {"Completed", fmt::format("{}conversation={}", p.success ? "" : "FAIL ", p.conversation_id),
          fmt::format("conversation: {}\nsuccess: {}", p.conversation_id, boolean(p.success)), ok_icon(p.success),
          ok_colour(p.success)};
}
EventSummary describe(const LlmCallStarted& p) {
  // The size is divided by 1024 and rounded down, so 5000 characters show as ~4k and anything
  // under 1024 as ~0k; the detail also gives the exact count.
  return {"LLM call",
          fmt::format("iter={} msgs={} ~{}k", p.iteration, p.message_count, p.approx_context_chars / 1024),
          fmt::format("iteration: {}\nmessages: {}\ncontext: {} chars (~{}k)", p.iteration, p.message_count,
                      p.approx_context_chars, p.approx_context_chars / 1024),
          "·", C::None};
}
EventSummary describe(const LlmCallCompleted& p) {
  const std::string tok = tokens(p.usage);
  std::string detail = fmt::format("tokens: {}\ntool_calls: {}\n", tok, boolean(p.has_tool_calls));
  // An empty preview is treated like a missing one here, so the detail then ends with the line
  // break after tool_calls.
  if (p.content_preview && !p.content_preview->empty()) detail += fmt::format("response: {}", *p.content_preview);
  // With usage 1200/80, tool calls and the preview "Done" the text is "tokens=1200in/80out +tools
  // Done".
  return {"LLM done",
          fmt::format("tokens={}{} {}", tok, p.has_tool_calls ? " +tools" : "",
                      p.content_preview ? cut_to_bytes(*p.content_preview, 60) : std::string_view{}),
          std::move(detail), kOk, C::Green};
}
EventSummary describe(const ToolCallRequested& p) {
  // cut_to_bytes gives a view into the payload, so it is copied into a string that the summary
  // owns.
  return {fmt::format("Tool: {}", p.tool_name), std::string(cut_to_bytes(p.arguments, 80)),
          fmt::format("call_id: {}\ntool: {}\nargs: {}", p.call_id, p.tool_name, p.arguments), "⚙", C::Magenta};
}
EventSummary describe(const ApprovalRequested& p) {
  std::string detail = fmt::format("id: {}\nchannel: {}\n{}", p.approval_id, p.channel, p.description);
  // The explanation appears only in the detail; the one-line text has room for the channel and the
  // shortened description.
  if (p.explanation) detail += fmt::format("\nexplanation: {}", *p.explanation);
  return {"Approval", fmt::format("{}: {}", p.channel, cut_to_bytes(p.description, 70)), std::move(detail), "?",
          C::Yellow};
}
EventSummary describe(const ApprovalGranted& p) {
  return {"Approved", fmt::format("by {}", p.decided_by), approval_detail(p.approval_id, p.decided_by, p.reason),
          kOk, C::Green};
}
EventSummary describe(const ApprovalDenied& p) {
  // A denial puts its reason in the one-line text, whereas a grant shows one only in the detail.
  std::string text = p.reason ? fmt::format("by {}: {}", p.decided_by, cut_to_bytes(*p.reason, 60))
                              : fmt::format("by {}", p.decided_by);
  return {"Denied", std::move(text), approval_detail(p.approval_id, p.decided_by, p.reason), kFail, C::Red};
}
EventSummary describe(const ToolCallCompleted& p) {
  // The payload flags an error rather than a success, so the flag is negated for icon and colour
  // but printed as it is in the detail.
  return {"Tool done", fmt::format("{}ms {}", p.duration_ms, cut_to_bytes(p.result_preview, 60)),
          fmt::format("call_id: {}\nduration: {}ms\nerror: {}\nresult: {}", p.call_id, p.duration_ms,
                      boolean(p.is_error), p.result_preview),
          ok_icon(!p.is_error), ok_colour(!p.is_error)};
}
EventSummary describe(const IntentionEmitted& p) {
  return {"Intention", p.intention_tag, fmt::format("tag: {}\ndata: {}", p.intention_tag, p.intention_data), "!",
          C::Yellow};
}
EventSummary describe(const IntentionEvaluated& p) {
  // Icon and colour do not depend on the verdict; only the text tells one verdict from another.
  return {"Contract", fmt::format("{}: {}", p.intention_tag, p.verdict),
          fmt::format("tag: {}\nverdict: {}", p.intention_tag, p.verdict), "=", C::Yellow};
}
EventSummary describe(const ResponseReady& p) {
  return {"Response", std::string(cut_to_bytes(p.content, 80)),
          fmt::format("conversation: {}\n{}", p.conversation_id, p.content), "»", C::Green};
}
EventSummary describe(const WorkflowStarted& p) {
  return {"Workflow", fmt::format("{} node(s) — {}", p.node_count, cut_to_bytes(p.user_message, 60)),
          fmt::format("nodes: {}\nmessage: {}", p.node_count, p.user_message), "◆", C::Cyan};
}
EventSummary describe(const WorkflowNodeStarted& p) {
  return {fmt::format("WF:{}", p.node_id), std::string(cut_to_bytes(p.description, 80)),
          fmt::format("node: {}\n{}", p.node_id, p.description), "▸", C::Cyan};
}
EventSummary describe(const WorkflowNodeCompleted& p) {
  // The label has the same form as for the node's start, so both lines of a node can be matched by
  // its id.
  return {fmt::format("WF:{}", p.node_id), p.success ? "ok" : "FAIL",
          fmt::format("node: {}\nsuccess: {}", p.node_id, boolean(p.success)), ok_icon(p.success),
          ok_colour(p.success)};
}
EventSummary describe(const WorkflowCompleted& p) {
  return {"WF done", p.success ? "ok" : "FAIL", fmt::format("success: {}", boolean(p.success)), ok_icon(p.success),
          ok_colour(p.success)};
}
EventSummary describe(const MemoryWritten& p) {
  // The marker shows that the key already had a value; it goes into both texts so that they agree.
  const char* marker = p.previous_value_seq ? " (overwrite)" : "";
  return {"Memory", fmt::format("{}{} = {}", p.key, marker, cut_to_bytes(p.value, 60)),
          fmt::format("key: {}{}\nvalue: {}", p.key, marker, p.value), "+", C::Cyan};
}
EventSummary describe(const MemoryDeleted& p) {
  // The cross here marks a removal, not a failure, which is why it is yellow and not red.
  return {"Memory del", p.key, fmt::format("key: {}", p.key), kFail, C::Yellow};
}
EventSummary describe(const ContextCompacted& p) {
  const auto [first, last] = p.replaces_seq_range;
  // A negative number prints its own minus, so only zero and above get a sign added: 2048 reads
  // "+2048 bytes" and -10 reads "-10 bytes". The negative case, where compaction made the context
  // larger, also turns yellow.
  const char* sign = p.bytes_saved >= 0 ? "+" : "";
  return {"Compact", fmt::format("seq={}..={} {}{} bytes", first, last, sign, p.bytes_saved),
          fmt::format("replaces: {}..={}\nbytes_saved: {}\nsummary: {}", first, last, p.bytes_saved, p.summary), "~",
          p.bytes_saved >= 0 ? C::Cyan : C::Yellow};
}
EventSummary describe(const ShellSessionStarted& p) {
  return {"Shell", fmt::format("{} pid={}", p.shell_path, p.pid),
          fmt::format("stream: {}\nshell: {}\npid: {}", p.stream_id, p.shell_path, p.pid), "$", C::Cyan};
}
EventSummary describe(const ShellSessionClosed& p) {
  return {"Shell closed", fmt::format("reason={}", p.reason),
          fmt::format("stream: {}\nreason: {}", p.stream_id, p.reason), "$", C::Dim};
}
EventSummary describe(const PipelineRequested& p) {
  std::string keys, lines;
  // Keys go into the one-line text and full values only into the detail. Inputs a=1 and b=2 give
  // "inputs=[a, b]" and two indented lines; no inputs give "inputs=[]".
  for (const auto& [k, v] : p.inputs) {
    if (!keys.empty()) keys += ", ";
    keys += k;
    lines += fmt::format("  {}: {}\n", k, v);
  }
  return {"Pipeline", fmt::format("pipeline={} inputs=[{}]", p.pipeline, keys),
          fmt::format("pipeline: {}\n{}", p.pipeline, lines), "●", C::Cyan};
}
EventSummary describe(const PipelineCompleted& p) {
  // The text follows the presence of an error; icon and colour follow success.
  std::string text = p.error ? fmt::format("pipeline={} FAIL error={}", p.pipeline, cut_to_bytes(*p.error, 60))
                             : fmt::format("pipeline={} ok", p.pipeline);
  // Each piece ends with its own line break, so the optional error and output lines can be added
  // in any combination.
  std::string detail = fmt::format("pipeline: {}\nsuccess: {}\n", p.pipeline, boolean(p.success));
  if (p.error) detail += fmt::format("error: {}\n", *p.error);
  if (p.final_output) detail += fmt::format("output: {}\n", *p.final_output);
  return {"Pipeline done", std::move(text), std::move(detail), ok_icon(p.success), ok_colour(p.success)};
}
EventSummary describe(const McpServerConnected& p) {
  return {"MCP up", fmt::format("{} ({} tools)", p.server, p.tool_count),
          fmt::format("server: {}\ntools: {}", p.server, p.tool_count), "◆", C::Green};
}
EventSummary describe(const McpServerDisconnected& p) {
  // Only the exact reason "shutdown" counts as an expected end and is shown in cyan; every other
  // reason is yellow.
  return {"MCP down", fmt::format("{} — {}", p.server, p.reason),
          fmt::format("server: {}\nreason: {}", p.server, p.reason), "◇",
          p.reason == "shutdown" ? C::Cyan : C::Yellow};
}
EventSummary describe(const ResumeForked& p) {
  // The parent stream id is shortened here and given whole in the detail, where it can be copied.
  return {"Resume", fmt::format("from {} at step '{}'", cut_to_bytes(p.parent_stream_id, 40), p.fork_at_step),
          fmt::format("parent: {}\nparent_corr: {}\nfork_at: {}", p.parent_stream_id,
                      p.parent_correlation_id.to_string(), p.fork_at_step),
          "↩", C::Magenta};
}
EventSummary describe(const OutboundDispatched& p) {
  // The status is shown as plain data and does not affect the colour; failures arrive as
  // OutboundFailed.
  return {fmt::format("→{}", p.sink), fmt::format("{} HTTP {} (on {})", p.sink_type, p.status, p.triggered_by),
          fmt::format("sink: {}\ntype: {}\nstatus: {}\ntriggered_by: {}", p.sink, p.sink_type, p.status,
                      p.triggered_by),
          "↗", C::Green};
}
EventSummary describe(const OutboundFailed& p) {
  return {fmt::format("→{} FAIL", p.sink), fmt::format("{}: {}", p.sink_type, cut_to_bytes(p.reason, 60)),
          fmt::format("sink: {}\ntype: {}\ntriggered_by: {}\nreason: {}", p.sink, p.sink_type, p.triggered_by,
                      p.reason),
          "⚠", C::Red};
}

}  // namespace

std::string not_available() { return "n/a"; }

EventSummary describe_event(const Event& event) {
  // A new payload type needs a describe overload that accepts it, or this visit does not compile.
  EventSummary s = event.kind.visit([](const auto& payload) { return describe(payload); });
  // The table is filled by KindId value but read by the kind's index, so the two must number the
  // kinds alike. This replaces the default depth the overload left.
  s.depth = kDepth[event.kind.index()];
  return s;
}

}  // namespace velk::cli
