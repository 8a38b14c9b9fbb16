// The tool side of a runtime as the run handler sees it: the agents' tool
// definitions, the intention of a call, the call itself, and the end of a
// run's persistent shell session. The runtime's catalog, executor and shell
// pool stand behind it; tests put a double in its place.
#pragma once
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>
#include "engine/tool_context.hpp"
#include "llm/provider.hpp"
#include "rezu/intention.hpp"
#include "rezu/orchestrator.hpp"

namespace velk::runtime {

class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // The definitions of the named tools, in the order of the names; names the
  // catalog does not know are skipped.
  virtual std::vector<llm::ToolDefinition> resolve_agent_tools(const std::vector<std::string>& names) const = 0;
  // The intention of one call with its whole argument text.
  virtual rezu::Intention intention_for(std::string_view tool, std::string_view arguments) const = 0;
  // Whether the tool's own configuration asks for a person on every call.
  virtual bool requires_approval(std::string_view tool) const {
    (void)tool;
    return false;
  }
  // Runs one approved call: its result text, or an error text that callers
  // put after "[tool error] ". Blocks the calling thread.
  virtual engine::ToolOutcome execute(std::string_view tool, std::string_view arguments,
                              const engine::ToolExecutionContext& ctx,
                              std::stop_token stop = {}) = 0;
  // Takes the persistent shell of `stream_id` for one step, from before its
  // first shell command is judged until the step ends (see rezu::HeldShell);
  // a hold on no shell when the stream has none idle. Null when the host has
  // no shells.
  virtual std::shared_ptr<rezu::HeldShell> hold_shell(std::string_view stream_id) {
    (void)stream_id;
    return nullptr;
  }
  // Ends the persistent shell session of `stream_id`, if it has one.
  virtual void close_shell_session(std::string_view stream_id, std::string_view reason) = 0;
};

}  // namespace velk::runtime
