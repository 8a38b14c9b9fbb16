// The agent step loop and the tool step.
#include <chrono>
#include <set>
#include <fmt/format.h>
#include "handlers/run_pipeline.hpp"
#include "runtime/context_builder.hpp"
#include "runtime/result_text.hpp"

namespace velk::handlers {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point start) {
  auto now = Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

rezu::EvaluateRequest evaluate_request(const std::string& stream_id, const core::Uuid& correlation_id,
                                       const std::optional<std::string>& channel,
                                       std::chrono::milliseconds timeout, const runtime::ToolHost& tools,
                                       std::string_view tool, std::string_view arguments,
                                       const RunLedgerPtr& gate) {
  rezu::EvaluateRequest r{stream_id, correlation_id, channel, timeout, std::nullopt,
                          std::pair{std::string(tool), std::string(arguments)}, gate};
  if (tools.requires_approval(tool)) r.tool_requiring_approval = std::string(tool);
  return r;
}

// How often one call is judged at most when the shell held for it is gone
// each time it is to run.
constexpr int kJudgingsPerCall = 3;

// Judges one call and runs it when approved: its result text. A shell
// command is judged where the shell it will run in stands: the step's shell,
// taken from the pool before the step's first shell command is judged
// (`step_shell`) and held until the step ends, so nothing else runs in it
// meanwhile, whatever other steps and runs do with the pool, and what one
// command of the step leaves there is there for its next. Should the held
// shell be gone when the command is to run (it died, or was evicted),
// nothing ran and the call is judged again, for a new shell.
std::string judged_call(runtime::ToolHost& tools, const rezu::OrchestratorHandle& orchestrator,
                        rezu::EvaluateRequest request, const rezu::Intention& intention,
                        engine::ToolExecutionContext ctx, std::string_view tool, std::string_view arguments,
                        std::shared_ptr<rezu::HeldShell>& step_shell, std::stop_token stop) {
  const bool shell = intention.get_if<rezu::ExecuteShellCommand>() != nullptr;
  if (shell && !step_shell) step_shell = tools.hold_shell(request.stream_id);
  const std::shared_ptr<rezu::HeldShell> held = shell ? step_shell : nullptr;
  ctx.held_shell = held;
  for (int judged = 1;; ++judged) {
    request.shell_standing = held ? held->standing() : std::nullopt;
    auto outcome = rezu::evaluate(orchestrator, intention, request, stop);
    // A command the judge could not read as leaving the shell's own words
    // alone leaves that shell's state unknown once it ran, whoever approved it.
    if (held && outcome.kind == rezu::ApprovalOutcome::Kind::Approved && !outcome.leaves_session_words) {
      held->words_unread();
    }
    std::string result = tool_call_result(outcome, tools, tool, arguments, ctx, stop);
    if (!held || !held->lost() || judged == kJudgingsPerCall || stop.stop_requested()) return result;
  }
}

events::Event engine_event(std::string stream, events::EventKind kind, const core::Uuid& correlation_id) {
  auto event = events::Event::create(std::move(stream), std::move(kind), std::string(kEngineSource));
  event.correlation_id = correlation_id;
  return event;
}

// The names a step's model may call: the offered definitions, and the
// memory read that the built-in code serves without being offered.
std::set<std::string, std::less<>> callable_names(const std::vector<llm::ToolDefinition>& offered) {
  std::set<std::string, std::less<>> names{std::string(engine::kReadMemory)};
  for (const auto& d : offered) names.insert(d.name);
  return names;
}

// The step's error once the store refused a row of the run.
std::unexpected<std::string> refused(const RunLedger& ledger) {
  auto refusal = ledger.refusal();
  return std::unexpected(fmt::format(fmt::runtime(kErrRowRefused),
                                     refusal ? refusal->message() : std::string("unknown refusal")));
}

// What a step returns when the ledger did not take its event: the run has
// ended (the step was stopped), or the store refused the row (the step
// fails with the store's error).
std::unexpected<std::string> not_taken(const RunLedger& ledger, rezu::GateRefusal why) {
  if (why == rezu::GateRefusal::PublishFailed) return refused(ledger);
  return std::unexpected(std::string(kErrInterrupted));
}

}  // namespace

std::string tool_call_result(const rezu::ApprovalOutcome& outcome, runtime::ToolHost& tools, std::string_view tool,
                             std::string_view arguments, const engine::ToolExecutionContext& ctx,
                             std::stop_token stop) {
  switch (outcome.kind) {
    case rezu::ApprovalOutcome::Kind::Approved: {
      engine::ToolExecutionContext call_ctx = ctx;
      call_ctx.approved_by_person = outcome.by_person;
      call_ctx.approved_write = outcome.write_target;
      auto result = tools.execute(tool, arguments, call_ctx, stop);
      if (result.success) return result.text;
      return fmt::format(fmt::runtime(kToolError), result.text);
    }
    case rezu::ApprovalOutcome::Kind::Denied:
      return fmt::format(fmt::runtime(kDeniedByPolicy), outcome.reason);
    case rezu::ApprovalOutcome::Kind::Rejected:
      // Never run without its stored judgement.
      if (outcome.unrecorded) return fmt::format(fmt::runtime(kToolError), kErrCallUnrecorded);
      // Nobody rejected a call whose wait the run's stop cut short.
      if (outcome.interrupted) return fmt::format(fmt::runtime(kToolError), kErrToolCallStopped);
      return std::string(kRejectedByHuman);
    case rezu::ApprovalOutcome::Kind::NoApprovalChannel:
      if (!outcome.reason.empty()) return fmt::format(fmt::runtime(kApprovalNotAsked), outcome.reason);
      return std::string(kNoApprovalHandler);
  }
  return std::string(kRejectedByHuman);
}

std::expected<StepResult, std::string> run_agent_step(AgentStepContext ctx, std::stop_token stop) {
  const std::string step_stream = fmt::format("{}:step:{}", ctx.stream_id, ctx.step_id);
  const std::uint64_t limit = ctx.agent.max_iterations.value_or(ctx.default_max_iterations);
  // Lent to each turn's request and taken back: a large definition is not
  // copied once per turn.
  std::vector<llm::ToolDefinition> tool_defs = ctx.tools->resolve_agent_tools(ctx.agent.tools);
  const auto callable = callable_names(tool_defs);
  const std::string system_prompt =
      ctx.agent.system_prompt ? *ctx.agent.system_prompt : fmt::format("You are the '{}' agent.", ctx.agent.name);
  const std::string description =
      fmt::format("agent={}, task=\"{}\"", ctx.agent.name, runtime::cut_utf8(ctx.task, kDescriptionTaskBytes));
  // The task moves into the step's first user message: a long one is held
  // once here.
  std::string task_message = ctx.context.empty()
                                 ? std::move(ctx.task)
                                 : fmt::format("{}\n\n---\nContext from previous steps:\n{}", ctx.task, ctx.context);
  // Compaction and the tools' own events pass the run's gate too.
  const runtime::ContextBuilder builder{step_stream,   system_prompt, std::move(task_message), ctx.store,         ctx.memory,
                                        ctx.context_config, ctx.provider,  ctx.bus,      ctx.correlation_id,
                                        ctx.calls};
  engine::ToolExecutionContext exec_ctx{ctx.project_root, ctx.memory, ctx.stream_id, ctx.correlation_id};
  exec_ctx.gate = ctx.calls;
  // The step's shell, held from its first shell command until it ends.
  std::shared_ptr<rezu::HeldShell> step_shell;
  auto& ledger = *ctx.calls;
  const auto stopped = [] { return std::unexpected(std::string(kErrInterrupted)); };

  if (stop.stop_requested()) return stopped();
  if (auto began = ledger.begin(ctx.stream_id,
                                events::WorkflowNodeStarted{
                                    .node_id = ctx.step_id,
                                    .description = description});
      !began)
    return not_taken(ledger, began.error());

  for (std::uint64_t i = 1; i <= limit; ++i) {
    // A stopped step starts no iteration: the run records no model call that
    // is never made.
    if (stop.stop_requested()) return stopped();
    auto messages = builder.build_lending_task(stop);
    if (stop.stop_requested()) return stopped();
    // A refused row of compaction (or of any writer of the run) ends the step.
    if (ledger.refusal()) return refused(ledger);
    if (!messages)
      return std::unexpected(fmt::format(fmt::runtime(kErrContextBuild), ctx.step_id, messages.error().message()));
    // A model call the run's end cuts short is completed with nothing.
    const auto interrupted_call = [&] {
      return engine_event(step_stream, events::LlmCallCompleted{}, ctx.correlation_id);
    };
    auto opened = ledger.open_event(
        engine_event(step_stream,
                     events::LlmCallStarted{.iteration = i,
                                            .message_count = messages->size(),
                                            .approx_context_chars = runtime::estimate_chars(*messages)},
                     ctx.correlation_id),
        interrupted_call());
    // The model is not asked unless the call's start is stored.
    if (!opened) return not_taken(ledger, opened.error());
    const auto settle = [&](std::optional<events::Event> end) -> rezu::StepGate::Passed {
      return ledger.settle_event(*opened, std::move(end));
    };

    llm::ChatRequest request;
    request.messages = std::move(*messages);
    request.tools = std::move(tool_defs);
    request.temperature = kAgentTemperature;
    request.max_tokens = kAgentMaxTokens;
    auto reply = ctx.provider->chat(request, stop);
    tool_defs = std::move(request.tools);
    builder.give_back(request.messages);
    if (!reply) {
      // A stopped call is recorded as ended; a failed one ends the step.
      if (stop.stop_requested()) {
        (void)settle(interrupted_call());
        return stopped();
      }
      (void)settle(std::nullopt);
      return std::unexpected(fmt::format(fmt::runtime(kErrLlmCall), ctx.step_id, reply.error().display()));
    }
    auto* assistant = std::get_if<events::Message::Assistant>(&reply->message.value);
    if (!assistant) {
      (void)settle(std::nullopt);
      return std::unexpected(fmt::format(fmt::runtime(kErrUnexpectedMessage), ctx.step_id));
    }

    const bool has_calls = !assistant->tool_calls.empty();
    std::optional<std::string> preview;
    if (assistant->content) preview = runtime::cut_utf8(*assistant->content, kContentPreviewBytes);
    // A reply whose record the store refused is not acted on: its calls
    // would be missing from the next turn's history, and asked for again.
    // The record is lent the reply and gives it back once written.
    auto completed = engine_event(step_stream,
                                  events::LlmCallCompleted{.response_message = std::move(reply->message),
                                                           .has_tool_calls = has_calls,
                                                           .usage = reply->usage,
                                                           .content_preview = std::move(preview)},
                                  ctx.correlation_id);
    auto settled = ledger.settle_lent(*opened, completed);
    reply->message = std::move(*completed.kind.get_if<events::LlmCallCompleted>()->response_message);
    assistant = std::get_if<events::Message::Assistant>(&reply->message.value);
    if (!settled) return not_taken(ledger, settled.error());

    if (!has_calls) {
      if (auto done = ledger.record(ctx.stream_id, events::WorkflowNodeCompleted{.node_id = ctx.step_id, .success = true});
          !done)
        return not_taken(ledger, done.error());
      return StepResult{ctx.step_id, ctx.agent.name, std::move(assistant->content).value_or(""), i, true};
    }

    // Calls beyond the bound of one reply are answered, not run.
    const std::uint64_t calls_made = assistant->tool_calls.size() + reply->tool_calls_dropped;
    std::size_t call_index = 0;
    for (const auto& call : assistant->tool_calls) {
      // A stopped step starts no further call; one the run has ended for is
      // never started nor recorded.
      if (stop.stop_requested()) return stopped();
      const auto start = Clock::now();
      // Nothing of the call happens unless its request is stored.
      const auto ticket = ledger.open(step_stream, call.id, call.name, runtime::cut_utf8(call.arguments, kPreviewBytes));
      if (!ticket) return not_taken(ledger, ticket.error());
      std::string result;
      if (call_index++ >= llm::kMaxToolCallsPerReply) {
        result = fmt::format(fmt::runtime(kToolError), llm::tool_calls_over_bound_text(calls_made));
      } else if (!callable.contains(call.name)) {
        // Never judged nor run: the model only learns that it may not call it.
        result = fmt::format(fmt::runtime(kToolError),
                             fmt::format(fmt::runtime(kErrToolNotOffered), call.name));
      } else {
        auto intention = ctx.tools->intention_for(call.name, call.arguments);
        result = judged_call(*ctx.tools, ctx.orchestrator,
                             evaluate_request(ctx.stream_id, ctx.correlation_id, ctx.approval_channel,
                                              ctx.approval_timeout, *ctx.tools, call.name, call.arguments, ctx.calls),
                             intention, exec_ctx, call.name, call.arguments, step_shell, stop);
      }
      // A result that comes after the run's end is dropped: the run recorded
      // the call as stopped. A result the store refused ends the step.
      if (auto completed = ledger.complete(*ticket, std::move(result), millis_since(start)); !completed)
        return not_taken(ledger, completed.error());
      // So does a row of the call's own writers (a memory write, a shell
      // session) or of another step that the store refused.
      if (ledger.refusal()) return refused(ledger);
    }
  }
  return StepResult{ctx.step_id, ctx.agent.name, fmt::format(fmt::runtime(kMaxIterations), limit), limit, false};
}

std::expected<StepResult, std::string> run_tool_step(ToolStepCaptures c, std::stop_token stop) {
  const std::string step_stream = fmt::format("{}:step:{}", c.stream_id, c.step_id);
  auto& ledger = *c.calls;
  if (stop.stop_requested()) return std::unexpected(std::string(kErrInterrupted));
  if (auto began = ledger.begin(
          c.stream_id, events::WorkflowNodeStarted{.node_id = c.step_id, .description = fmt::format("tool={}", c.tool)});
      !began)
    return not_taken(ledger, began.error());
  std::string arguments;
  try {
    arguments = c.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format(fmt::runtime(kErrSerializeArgs), c.step_id, e.what()));
  }
  const std::string call_id = core::Uuid::new_v4().to_string();
  const auto ticket = ledger.open(step_stream, call_id, c.tool, runtime::cut_utf8(arguments, kPreviewBytes));
  if (!ticket) return not_taken(ledger, ticket.error());
  auto intention = c.tools->intention_for(c.tool, arguments);
  const auto start = Clock::now();
  engine::ToolExecutionContext exec_ctx{c.project_root, c.memory, c.stream_id, c.correlation_id};
  exec_ctx.gate = c.calls;
  std::shared_ptr<rezu::HeldShell> step_shell;
  std::string result = judged_call(*c.tools, c.orchestrator,
                                   evaluate_request(c.stream_id, c.correlation_id, c.approval_channel,
                                                    c.approval_timeout, *c.tools, c.tool, arguments, c.calls),
                                   intention, exec_ctx, c.tool, arguments, step_shell, stop);
  const bool is_error = runtime::is_error_result(result);
  if (auto completed = ledger.complete(*ticket, result, millis_since(start)); !completed)
    return not_taken(ledger, completed.error());
  if (ledger.refusal()) return refused(ledger);
  // Nothing of the step follows the run's end events.
  if (auto done = ledger.record(c.stream_id, events::WorkflowNodeCompleted{.node_id = c.step_id, .success = !is_error});
      !done)
    return not_taken(ledger, done.error());
  return StepResult{c.step_id, "tool:" + c.tool, std::move(result), 1, !is_error};
}

}  // namespace velk::handlers
