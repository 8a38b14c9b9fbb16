#include "runtime/context_builder.hpp"

#include <fmt/format.h>
#include "runtime/compaction.hpp"
#include "runtime/result_text.hpp"

namespace velk::runtime {

std::expected<std::vector<events::Message>, ContextBuildError> ContextBuilder::build(std::stop_token stop) const {
  std::vector<events::Message> messages;
  messages.push_back(events::Message::system(system_prompt));
  if (!task_message.empty()) messages.push_back(events::Message::user(task_message));
  if (memory && !memory->empty()) {
    std::string text(kMemoryHeader);
    for (const auto& [key, value] : memory->list())
      text += fmt::format("{}: {}\n", key, cut_utf8(value, kMemoryValueBytes));
    messages.push_back(events::Message::system(std::move(text)));
  }
  const std::size_t prefix = messages.size();

  auto events = store->read_stream(stream_id, 0);
  if (!events) return std::unexpected(ContextBuildError::store(events.error()));
  auto history = history_messages(*events);
  auto masked = mask_observations(history, config.observation_window);
  messages.insert(messages.end(), std::make_move_iterator(masked.begin()), std::make_move_iterator(masked.end()));

  if (estimate_chars(messages) > config.soft_cap_chars && compaction_provider && bus) {
    auto compacted = compact_history(*this, messages, prefix, *events, stop);
    if (!compacted) return std::unexpected(std::move(compacted.error()));
  }

  const auto chars = estimate_chars(messages);
  if (chars > config.hard_cap_chars) return std::unexpected(ContextBuildError::hard_cap(chars, config.hard_cap_chars));
  return messages;
}

}  // namespace velk::runtime
