/*
 * Turns the events of a step stream into conversation messages and shortens the older tool turns
 * among them. take_history maps events to messages and puts summaries in place of compacted
 * ranges; group_turns then finds the tool turns, and mask_into decides which of them give way to
 * placeholders. The free functions do this from scratch on each call, while HistoryWindow keeps
 * its position, messages and masked turns between calls and takes in only new events. Both ways
 * share the same helpers, which keeps their results equal.
 */
#include "runtime/context_window.hpp"

#include <algorithm>
#include <optional>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "runtime/result_text.hpp"

namespace velk::runtime {

namespace {

using events::Message;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kMaskedPlain = "[masked: {} \xE2\x86\x92 {}, {} chars]";
constexpr std::string_view kMaskedLabelled = "[masked: {}(\"{}\") \xE2\x86\x92 {}, {} chars]";

bool is_prefix_message(const Message& m) {
  return std::holds_alternative<Message::System>(m.value) || std::holds_alternative<Message::User>(m.value) ||
         std::holds_alternative<Message::UserMultimodal>(m.value);
}

// The argument member that names what a built-in tool works on.
std::optional<std::string_view> label_member(std::string_view tool) {
  if (tool == "read_file" || tool == "write_file") return "path";
  if (tool == "web_search") return "query";
  if (tool == "web_scrape") return "url";
  if (tool == "read_memory" || tool == "write_memory") return "key";
  if (tool == "execute_shell_command") return "command";
  return std::nullopt;
}

// Finds the text that a placeholder quotes, already shortened. No label means the placeholder
// takes its plain form, so bad arguments never make masking fail.
std::optional<std::string> label_of(std::string_view tool, std::string_view arguments) {
  // Exceptions are switched off here: malformed JSON gives a discarded value, which is not an
  // object and ends at the next check.
  auto value = nlohmann::json::parse(arguments, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> label;
  if (auto member = label_member(tool)) {
    auto it = value.find(std::string(*member));
    // A listed tool whose member is missing or not a string gets no label; its other strings are
    // not tried.
    if (it != value.end() && it->is_string()) label = it->get<std::string>();
  } else {
    // Other tools are labelled by their first string member in key order, since the JSON object is
    // sorted by key: {"b":"x","a":"y"} gives "y".
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_string()) {
        label = it->get<std::string>();
        break;
      }
    }
  }
  if (!label) return std::nullopt;
  std::string cut = truncate_label(*label);
  if (cut.empty()) return std::nullopt;
  return cut;
}

// Needs a turn as group_turns makes it, an Assistant message followed only by ToolResult messages;
// std::get throws on anything else. It appends exactly one message for each one of the turn, and
// call ids stay as they were so that results still match their calls.
void mask_turn(std::span<const Message> turn, std::vector<Message>& out) {
  const auto& assistant = std::get<Message::Assistant>(turn[0].value);
  Message::Assistant masked = assistant;
  // Text of 200 bytes stays whole. Longer text is cut first and the ellipsis comes on top of the
  // limit.
  if (masked.content && masked.content->size() > kMaskedAssistantTextBytes) {
    std::string cut = cut_utf8(*masked.content, kMaskedAssistantTextBytes);
    cut.append(kEllipsis);
    masked.content = std::move(cut);
  }
  out.push_back(Message{std::move(masked)});
  for (std::size_t i = 1; i < turn.size(); ++i) {
    const auto& result = std::get<Message::ToolResult>(turn[i].value);
    std::string name = "unknown";
    std::string arguments = "{}";
    // Results are matched to calls by id, not by position. Without a match the defaults stay, and
    // "{}" holds no string, so the plain form reads "unknown".
    for (const auto& call : assistant.tool_calls) {
      if (call.id == result.tool_call_id) {
        name = call.name;
        arguments = call.arguments;
        break;
      }
    }
    std::string_view status = is_error_result(result.content) ? "error" : "ok";
    auto label = label_of(name, arguments);
    // The size is that of the unmasked result in bytes. A successful read_file with
    // {"path":"a.txt"} and a 1200-byte result becomes [masked: read_file("a.txt") → ok, 1200
    // chars].
    std::string text = label ? fmt::format(fmt::runtime(kMaskedLabelled), name, *label, status, result.content.size())
                             : fmt::format(fmt::runtime(kMaskedPlain), name, status, result.content.size());
    out.push_back(Message::tool_result(result.tool_call_id, std::move(text)));
  }
}

}  // namespace

std::string ContextBuildError::message() const {
  if (auto* s = std::get_if<events::StoreError>(&v_)) return fmt::format(fmt::runtime(kContextStoreError), s->message());
  const auto& h = std::get<HardCapExceeded>(v_);
  return fmt::format(fmt::runtime(kContextHardCap), h.chars, h.cap);
}

std::uint64_t estimate_chars(std::span<const events::Message> messages) { return events::message_chars(messages); }

// The turns cover the list without gaps or overlap. Assistant, ToolResult, ToolResult, User gives
// {true, 0, 3} and {false, 3, 4}. An Assistant message without results still counts as a tool
// turn, while a ToolResult with no Assistant turn before it stands alone as a single message.
std::vector<Turn> group_turns(std::span<const events::Message> messages) {
  std::vector<Turn> turns;
  std::size_t i = 0;
  while (i < messages.size()) {
    if (std::holds_alternative<Message::Assistant>(messages[i].value)) {
      std::size_t end = i + 1;
      while (end < messages.size() && std::holds_alternative<Message::ToolResult>(messages[end].value)) ++end;
      turns.push_back({true, i, end});
      i = end;
    } else {
      turns.push_back({false, i, i + 1});
      ++i;
    }
  }
  return turns;
}

namespace {

// Appends the masked copy of `messages` to `out`; `mask(start, end, turn,
// out)` appends the masked form of the tool turn at [start, end).
template <class MaskTurn>
void mask_into(std::span<const Message> messages, std::uint64_t window, std::vector<Message>& out, MaskTurn&& mask) {
  // Leading system and user messages are copied unchanged. Turns are then counted from the end of
  // this prefix, which is why `prefix` is added back before `mask` gets its positions.
  std::size_t prefix = 0;
  while (prefix < messages.size() && is_prefix_message(messages[prefix])) ++prefix;
  out.insert(out.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(prefix));
  if (prefix == messages.size()) return;
  auto rest = messages.subspan(prefix);
  auto turns = group_turns(rest);
  std::uint64_t tool_turns = 0;
  for (const auto& t : turns) tool_turns += t.tool ? 1 : 0;
  if (tool_turns <= window) {
    out.insert(out.end(), rest.begin(), rest.end());
    return;
  }
  // Cannot wrap, as the return above leaves only counts over the window. With 12 tool turns and a
  // window of 10, the oldest 2 are masked.
  std::uint64_t to_mask = tool_turns - window;
  for (const auto& t : turns) {
    auto slice = rest.subspan(t.start, t.end - t.start);
    // Single messages between tool turns are copied and do not use up the count.
    if (t.tool && to_mask > 0) {
      --to_mask;
      mask(prefix + t.start, prefix + t.end, slice, out);
    } else {
      out.insert(out.end(), slice.begin(), slice.end());
    }
  }
}

}  // namespace

std::vector<events::Message> mask_observations(std::span<const events::Message> messages, std::uint64_t window) {
  std::vector<Message> out;
  out.reserve(messages.size());
  mask_into(messages, window, out,
            [](std::size_t, std::size_t, std::span<const Message> turn, std::vector<Message>& to) { mask_turn(turn, to); });
  return out;
}

std::string truncate_label(std::string_view text) {
  if (text.size() <= kLabelBytes) return std::string(text);
  // The ellipsis takes three bytes, so 59 kept bytes give a label of up to 62.
  std::string out = cut_utf8(text, kLabelBytes - 1);
  out.append(kEllipsis);
  return out;
}

namespace {

// Compactions are gathered from the whole span before any message is taken, because a compaction
// is recorded after the events it replaces. The sort lets take_history place them with one index
// that only moves forward.
HistoryWindow::State history_state(std::span<const events::Event> events) {
  HistoryWindow::State state;
  for (const auto& e : events) {
    if (auto* c = e.kind.get_if<events::ContextCompacted>())
      state.compactions.push_back({c->replaces_seq_range.first, c->replaces_seq_range.second, c->summary});
  }
  std::stable_sort(state.compactions.begin(), state.compactions.end(),
                   [](const HistoryWindow::Compaction& a, const HistoryWindow::Compaction& b) { return a.first < b.first; });
  return state;
}

// Gives `take(sequence, message)` the messages of `events`, which follow
// those already taken with `state`.
template <class Take>
void take_history(std::span<const events::Event> events, HistoryWindow::State& state, Take&& take) {
  const auto& compactions = state.compactions;
  for (const auto& e : events) {
    const std::uint64_t seq = e.sequence;
    // A compaction whose first sequence has passed can no longer be placed
    // (a second one sharing its start); it must not hold back later ones.
    while (state.next < compactions.size() && compactions[state.next].first < seq) ++state.next;
    // With a compaction of 5 to 9, event 5 yields the summary and events 6 to 9 yield nothing, so
    // five events become one system message.
    bool inside = std::any_of(compactions.begin(), compactions.end(),
                              [&](const HistoryWindow::Compaction& c) { return seq >= c.first && seq <= c.last; });
    if (inside) {
      if (state.next < compactions.size() && compactions[state.next].first == seq) {
        take(seq, Message::system(std::string(kCompactedHistoryHeader) + compactions[state.next].summary));
        ++state.next;
      }
      continue;
    }
    if (auto* u = e.kind.get_if<events::UserMessageReceived>()) {
      take(seq, u->content);
    } else if (auto* l = e.kind.get_if<events::LlmCallCompleted>()) {
      // The full response is preferred; an event without one still contributes its preview, so the
      // assistant's turn is not lost. Tool results below fall back in the same way when empty.
      if (l->response_message) {
        take(seq, *l->response_message);
      } else {
        take(seq, Message::assistant(l->content_preview));
      }
    } else if (auto* t = e.kind.get_if<events::ToolCallCompleted>()) {
      take(seq, Message::tool_result(t->call_id, t->result.empty() ? t->result_preview : t->result));
    }
  }
}

}  // namespace

std::vector<std::pair<std::uint64_t, events::Message>> history_items(std::span<const events::Event> events) {
  auto state = history_state(events);
  std::vector<std::pair<std::uint64_t, Message>> items;
  take_history(events, state, [&](std::uint64_t seq, Message m) { items.emplace_back(seq, std::move(m)); });
  return items;
}

std::vector<events::Message> history_messages(std::span<const events::Event> events) {
  std::vector<Message> out;
  for (auto& [seq, m] : history_items(events)) out.push_back(std::move(m));
  return out;
}

void HistoryWindow::append_masked(std::span<const events::Event> events, std::uint64_t window,
                                  std::vector<Message>& out) {
  // A span shorter than what was taken in cannot extend it, so that also starts over. Otherwise
  // only the new events are searched for a compaction.
  bool restart = seen_ == 0 || events.size() < seen_;
  for (std::size_t i = seen_; i < events.size() && !restart; ++i)
    restart = events[i].kind.get_if<events::ContextCompacted>() != nullptr;
  if (restart) {
    seen_ = 0;
    state_ = history_state(events);
    history_.clear();
    masked_.clear();
  }
  // After a restart this takes in the whole stream, otherwise just the new tail. state_.next
  // carries over between calls, so events must not be taken twice.
  take_history(events.subspan(seen_), state_, [&](std::uint64_t, Message m) { history_.push_back(std::move(m)); });
  seen_ = events.size();
  // Masking keeps the number of messages, so this is the exact room needed.
  out.reserve(out.size() + history_.size());
  mask_into(history_, window, out,
            [&](std::size_t start, std::size_t end, std::span<const Message> turn, std::vector<Message>& to) {
              // A turn's start is a stable key because history_ only grows between restarts. Its
              // end can still move: a turn masked as [4, 5) becomes [4, 6) when another result
              // arrives, and is then made anew. The window is not part of the key, as it decides
              // which turns are masked but not how.
              auto it = masked_.find(start);
              if (it == masked_.end() || it->second.end != end) {
                MaskedTurn fresh{end, {}};
                mask_turn(turn, fresh.messages);
                it = masked_.insert_or_assign(start, std::move(fresh)).first;
              }
              // Copied rather than moved, since the stored turn serves later builds too.
              to.insert(to.end(), it->second.messages.begin(), it->second.messages.end());
            });
}

}  // namespace velk::runtime
