// What one step of a run works with (an agent step's context, a tool step's
// captures), what it gives back, and the steps themselves (agent_step.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/agent.hpp"
#include "core/uuid.hpp"
#include "engine/tool_context.hpp"
#include "events/bus.hpp"
#include "handlers/run_ledger.hpp"
#include "llm/provider.hpp"
#include "rezu/orchestrator.hpp"
#include "runtime/context_window.hpp"
#include "runtime/tool_host.hpp"

namespace velk::handlers {

struct StepResult {
  std::string step_id;
  std::string agent_name;  // the agent's name, or "tool:<tool>"
  std::string output;
  std::uint64_t iterations = 0;
  bool success = false;
  bool operator==(const StepResult&) const = default;
};

// Everything one agent step works with.
struct AgentStepContext {
  config::AgentConfig agent;
  std::string step_id;
  std::string task;     // placeholders already substituted
  std::string context;  // outputs of the step's dependencies; may be empty
  std::string stream_id;
  std::string project_root;
  std::optional<std::string> approval_channel;
  std::chrono::milliseconds approval_timeout = rezu::kDefaultApprovalTimeout;
  std::shared_ptr<const llm::LlmProvider> provider;
  rezu::OrchestratorHandle orchestrator;
  events::EventBusPtr bus;
  events::EventStorePtr store;
  std::shared_ptr<runtime::ToolHost> tools;
  engine::RunMemoryPtr memory;
  core::Uuid correlation_id;
  std::uint64_t default_max_iterations = 10;
  runtime::ContextConfig context_config;
  RunLedgerPtr calls;  // what the run's steps publish
};

// What a tool step task holds.
struct ToolStepCaptures {
  std::string step_id;
  std::string tool;
  std::string stream_id;
  std::string project_root;
  std::optional<std::string> approval_channel;
  std::chrono::milliseconds approval_timeout = rezu::kDefaultApprovalTimeout;
  nlohmann::json args;
  events::EventBusPtr bus;
  rezu::OrchestratorHandle orchestrator;
  std::shared_ptr<runtime::ToolHost> tools;
  engine::RunMemoryPtr memory;
  core::Uuid correlation_id;
  RunLedgerPtr calls;  // what the run's steps publish
};

// The result text of one judged tool call (runs the tool when approved).
std::string tool_call_result(const rezu::ApprovalOutcome& outcome, runtime::ToolHost& tools, std::string_view tool,
                             std::string_view arguments, const engine::ToolExecutionContext& ctx,
                             std::stop_token stop);

// The loop of one agent step: a StepResult, or an error text that ends the run.
std::expected<StepResult, std::string> run_agent_step(AgentStepContext ctx, std::stop_token stop = {});

// One tool call without an LLM.
std::expected<StepResult, std::string> run_tool_step(ToolStepCaptures captures, std::stop_token stop = {});

}  // namespace velk::handlers
