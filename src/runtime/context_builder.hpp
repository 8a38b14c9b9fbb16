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
  std::string task_message;   // the user message after it; empty adds none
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

  // Reads the events appended to the step stream since the last read (by
  // anyone) and gives every event of the stream, in sequence order. The
  // stream only grows, so this equals reading it whole. A span given out
  // earlier is invalid afterwards.
  std::expected<std::span<const events::Event>, ContextBuildError> read_stream() const;

  // The step stream's events read so far, in sequence order.
  mutable std::vector<events::Event> read_so_far{};
  // Their masked history, kept for the next build.
  mutable HistoryWindow history{};
};

}  // namespace velk::runtime
