// Builds the message list of one LLM call of an agent step from the step's
// own event stream.
#pragma once
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>
#include "core/uuid.hpp"
#include "engine/tool_context.hpp"
#include "events/bus.hpp"
#include "events/store/store.hpp"
#include "llm/provider.hpp"
#include "rezu/step_gate.hpp"
#include "runtime/context_window.hpp"

namespace velk::runtime {

inline constexpr std::size_t kMemoryValueBytes = 200;
inline constexpr std::string_view kMemoryHeader = "[memory]\n";

// Made once per agent step. Between builds it keeps the step stream's events
// read so far, so that each build reads only those appended since.
struct ContextBuilder {
  std::string stream_id;      // the step stream
  std::string system_prompt;  // text of the first message
  mutable std::string task_message;  // the user message after it; empty adds none
  events::EventStorePtr store;
  engine::RunMemoryPtr memory;
  ContextConfig config;
  // Both present: a pass of compaction may run when the soft cap is passed.
  std::shared_ptr<const llm::LlmProvider> compaction_provider;
  events::EventBusPtr bus;
  std::optional<core::Uuid> correlation_id;  // put on compaction events
  // The run's gate for the step: compaction's events pass it. None: they go
  // straight to `bus`.
  rezu::StepGatePtr gate = nullptr;

  // System prompt, task, memory, then the masked history of the step stream.
  // Fails when the stream cannot be read or the list stays over the hard cap.
  std::expected<std::vector<events::Message>, ContextBuildError> build(std::stop_token stop = {}) const;

  // The same list with the task message moved into it instead of copied (a
  // task can be the longest text of a step): the caller hands the list back
  // with `give_back` before the next build. A build that fails keeps it.
  std::expected<std::vector<events::Message>, ContextBuildError> build_lending_task(std::stop_token stop = {}) const;
  // Takes the task message back from a list `build_lending_task` made.
  void give_back(std::vector<events::Message>& messages) const;

  // Reads the events appended to the step stream since the last read (by
  // anyone) and gives every event of the stream, in sequence order. The
  // stream only grows, so this equals reading it whole. A span given out
  // earlier is invalid afterwards.
  std::expected<std::span<const events::Event>, ContextBuildError> read_stream() const;

  // The step stream's events read so far, in sequence order.
  mutable std::vector<events::Event> read_so_far{};
  // Their masked history, kept for the next build.
  mutable HistoryWindow history{};
  // Whether the task message is lent to a list.
  mutable bool task_lent = false;

 private:
  std::expected<std::vector<events::Message>, ContextBuildError> build_list(bool lend, std::stop_token stop) const;
};

}  // namespace velk::runtime
