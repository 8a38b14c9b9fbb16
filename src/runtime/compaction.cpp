/*
 * Shortens a step's history by having a model summarise its oldest turns. The pass picks the turns
 * to replace, maps them to event sequence numbers, runs the call between a start and an end event,
 * and records the summary as an event. It does not edit the message list from the reply: it reads
 * the stream again and rebuilds the history from that, so the list follows what was recorded. Most
 * early exits return success with the list untouched.
 */
#include "runtime/compaction.hpp"

#include <fmt/format.h>
#include "rezu/step_gate.hpp"
#include "runtime/context_builder.hpp"
#include "runtime/result_text.hpp"

namespace velk::runtime {

namespace {
constexpr std::size_t kPreviewBytes = 100;
}

std::string compaction_transcript(std::span<const events::Message> messages) {
  std::string out;
  for (const auto& m : messages) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, events::Message::System>) {
            out += v.text + "\n";
          } else if constexpr (std::is_same_v<T, events::Message::User>) {
            out += "User: " + v.text + "\n";
          } else if constexpr (std::is_same_v<T, events::Message::Assistant>) {
            if (v.content) out += "Assistant: " + *v.content + "\n";
          } else if constexpr (std::is_same_v<T, events::Message::ToolResult>) {
            out += "Tool result: " + v.content + "\n";
          }
        },
        m.value);
  }
  return out;
}

std::expected<void, ContextBuildError> compact_history(const ContextBuilder& builder,
                                                       std::vector<events::Message>& messages, std::size_t prefix,
                                                       std::span<const events::Event> events, std::stop_token stop) {
  if (messages.size() <= prefix) return {};
  std::span<const events::Message> history(messages.data() + prefix, messages.size() - prefix);
  auto turns = group_turns(history);
  std::uint64_t tool_turns = 0;
  // Only tool turns count towards the tail that must stay; other turns are carried along with
  // their neighbours.
  for (const auto& t : turns) tool_turns += t.tool ? 1 : 0;
  if (tool_turns <= builder.config.min_tail_turns) return {};
  // With 5 tool turns and a minimum tail of 3, the goal is 2: the walk stops at the end of the
  // second tool turn, and any plain turns before it are replaced too.
  const std::uint64_t goal = tool_turns - builder.config.min_tail_turns;
  std::size_t k = 0;
  std::uint64_t walked = 0;
  for (const auto& t : turns) {
    // The end is exclusive, so k is also the number of history messages to replace.
    k = t.end;
    if (t.tool && ++walked == goal) break;
  }
  auto items = history_items(events);
  // Items are matched to history messages by index. With fewer items than k, the last replaced
  // message would have no sequence number, so the pass gives up.
  if (items.size() < k || k == 0) return {};
  const std::uint64_t first = items[0].first;
  const std::uint64_t last = items[k - 1].first;
  auto span = history.subspan(0, k);
  const std::uint64_t replaced = estimate_chars(span);

  // One correlation id ties the start, the end and the compaction event of this pass together.
  const core::Uuid id = core::Uuid::new_v4();
  llm::ChatRequest request;
  request.messages = {events::Message::system(std::string(kCompactionPrompt)),
                      events::Message::user(compaction_transcript(span))};
  request.temperature = kCompactionTemperature;
  request.max_tokens = kCompactionMaxTokens;
  auto event = [&](events::EventKind kind) {
    auto e = events::Event::create(builder.stream_id, std::move(kind), std::string(kCompactionSource));
    e.correlation_id = id;
    return e;
  };
  // A builder without a gate gets an open one over its bus, so the code below has a single path
  // for recording.
  const rezu::StepGatePtr gate = builder.gate ? builder.gate : std::make_shared<rezu::OpenGate>(builder.bus);
  auto opened = gate->open_event(event(events::LlmCallStarted{.iteration = 0, .message_count = 2,
                                                              .approx_context_chars = estimate_chars(request.messages)}),
                                 event(events::LlmCallCompleted{}));
  // The run is ending: no call is started.
  if (!opened && opened.error() == rezu::GateRefusal::RunEnded) return {};
  // Ends the call; a start the store did not take has nothing to settle.
  auto settle = [&](std::optional<events::Event> end) -> rezu::StepGate::Passed {
    // An opened call is settled even without an end event. If the start was not taken, an end is
    // recorded on its own, and no end means nothing to do.
    if (opened) return gate->settle_event(*opened, std::move(end));
    if (end) return gate->record_event(std::move(*end));
    return {};
  };
  auto reply = builder.compaction_provider->chat(request, stop);
  if (!reply) {
    // A failed call leaves the list as built; one the stop cut short is
    // recorded as completed with nothing.
    (void)settle(stop.stop_requested() ? std::optional(event(events::LlmCallCompleted{})) : std::nullopt);
    return {};
  }
  std::string summary;
  if (auto* a = std::get_if<events::Message::Assistant>(&reply->message.value); a && a->content) summary = *a->content;
  // The call is settled before the compaction is recorded, so the stream shows the call finished
  // before its summary takes effect.
  auto settled = settle(event(events::LlmCallCompleted{.response_message = reply->message,
                                                       .has_tool_calls = false,
                                                       .usage = reply->usage,
                                                       .content_preview = cut_utf8(summary, kPreviewBytes)}));
  // The run's end came first: it recorded the call; the list stays as built.
  if (!settled && settled.error() == rezu::GateRefusal::RunEnded) return {};
  // Signed, because a summary may be longer than what it replaces: 500 replaced by 620 gives -120,
  // where unsigned arithmetic would wrap.
  const auto saved = static_cast<std::int64_t>(replaced) - static_cast<std::int64_t>(summary.size());
  auto compacted = gate->record_event(event(events::ContextCompacted{.replaces_seq_range = {first, last},
                                                                     .summary = summary,
                                                                     .bytes_saved = saved}));
  if (!compacted && compacted.error() == rezu::GateRefusal::RunEnded) return {};

  // `events` is not used past this point: the read below may move it.
  auto reread = builder.read_stream();
  // The compaction event may already be recorded here, but the caller's list has not been changed
  // yet.
  if (!reread) return std::unexpected(std::move(reread.error()));
  auto rebuilt = mask_observations(history_messages(*reread), builder.config.observation_window);
  // Drops everything after the fixed prefix, which ends the use of the history views taken above.
  messages.resize(prefix);
  messages.insert(messages.end(), std::make_move_iterator(rebuilt.begin()), std::make_move_iterator(rebuilt.end()));
  return {};
}

}  // namespace velk::runtime
