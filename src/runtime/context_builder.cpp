/*
 * Assembles the messages of one model call in a fixed order: system prompt, task, memory, masked
 * history. The copying and the lending build share build_list and differ only in whether the task
 * text is copied or moved. Const methods change mutable members (events read, masked turns, the
 * lent flag), so concurrent calls on one builder need outside locking.
 */
#include "runtime/context_builder.hpp"

#include <fmt/format.h>
#include <stdexcept>
#include <variant>
#include "runtime/compaction.hpp"
#include "runtime/result_text.hpp"

namespace velk::runtime {

std::expected<std::span<const events::Event>, ContextBuildError> ContextBuilder::read_stream() const {
  // Sequences ascend, so the next read starts one past the last event held: after sequence 7 it
  // asks for 8 onwards.
  const std::uint64_t from = read_so_far.empty() ? 0 : read_so_far.back().sequence + 1;
  auto fresh = store->read_stream(stream_id, from);
  if (!fresh) return std::unexpected(ContextBuildError::store(fresh.error()));
  if (read_so_far.empty())
    read_so_far = std::move(*fresh);
  else
    read_so_far.insert(read_so_far.end(), std::make_move_iterator(fresh->begin()),
                       std::make_move_iterator(fresh->end()));
  return std::span<const events::Event>(read_so_far);
}

std::expected<std::vector<events::Message>, ContextBuildError> ContextBuilder::build(std::stop_token stop) const {
  return build_list(false, stop);
}

std::expected<std::vector<events::Message>, ContextBuildError> ContextBuilder::build_lending_task(
    std::stop_token stop) const {
  return build_list(true, stop);
}

void ContextBuilder::give_back(std::vector<events::Message>& messages) const {
  // The task sits at index 1, right behind the system prompt. A list made by copying, or a second
  // call, finds task_lent false and changes nothing.
  if (!task_lent || messages.size() < 2) return;
  if (auto* user = std::get_if<events::Message::User>(&messages[1].value)) {
    task_message = std::move(user->text);
    task_lent = false;
  }
}

std::expected<std::vector<events::Message>, ContextBuildError> ContextBuilder::build_list(bool lend,
                                                                                         std::stop_token stop) const {
  // While the text is out, task_message is moved from, and a build would silently lack the task.
  if (task_lent) throw std::logic_error("ContextBuilder: the task message was not given back");
  std::vector<events::Message> messages;
  messages.push_back(events::Message::system(system_prompt));
  if (!task_message.empty()) {
    messages.push_back(events::Message::user(lend ? std::move(task_message) : task_message));
    // Set only for a task that is not empty, so with none, lending builds may follow each other
    // without give_back.
    task_lent = lend;
  }
  // A list that is not handed out gives its task back.
  struct Keep {
    const ContextBuilder& builder;
    std::vector<events::Message>& messages;
    bool handed_out = false;
    ~Keep() {
      if (!handed_out) builder.give_back(messages);
    }
  } keep{*this, messages};
  // `keep` is declared after `messages`, so it is destroyed first and still finds the list intact
  // on an error return or an exception.
  if (memory && !memory->empty()) {
    std::string text(kMemoryHeader);
    for (const auto& [key, value] : memory->list())
      text += fmt::format("{}: {}\n", key, cut_utf8(value, kMemoryValueBytes));
    messages.push_back(events::Message::system(std::move(text)));
  }
  const std::size_t prefix = messages.size();

  auto events = read_stream();
  if (!events) return std::unexpected(std::move(events.error()));
  history.append_masked(*events, config.observation_window, messages);

  if (estimate_chars(messages) > config.soft_cap_chars && compaction_provider && bus) {
    auto compacted = compact_history(*this, messages, prefix, *events, stop);
    if (!compacted) return std::unexpected(std::move(compacted.error()));
  }

  // Measured again because compaction may have changed the list. A size equal to the cap passes.
  const auto chars = estimate_chars(messages);
  if (chars > config.hard_cap_chars) return std::unexpected(ContextBuildError::hard_cap(chars, config.hard_cap_chars));
  keep.handed_out = true;
  return messages;
}

}  // namespace velk::runtime
