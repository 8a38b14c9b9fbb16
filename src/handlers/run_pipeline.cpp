#include "handlers/run_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include "config/dag.hpp"
#include "core/prompt_line.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "handlers/run_plan.hpp"
#include "runtime/result_text.hpp"

namespace velk::handlers {

namespace {

using Outputs = std::map<std::string, std::string>;

std::string substitute_text(std::string text, const Outputs& inputs, const Outputs& outputs,
                            std::optional<std::size_t> output_limit) {
  for (const auto& [name, value] : inputs) text = runtime::replace_all(text, "${inputs." + name + "}", value);
  for (const auto& [id, output] : outputs) {
    std::string value = output_limit ? runtime::cut_utf8(output, *output_limit) : output;
    text = runtime::replace_all(text, "${steps." + id + ".output}", value);
  }
  return text;
}

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The YAML text of a non-string mapping key.
std::string key_text(const config::YamlValue& key) {
  using K = config::YamlValue::Kind;
  switch (key.kind()) {
    case K::Null:
      return "null";
    case K::Bool:
      return *key.as_bool() ? "true" : "false";
    case K::Int:
    case K::Float:
    case K::String:
      return trim(key.scalar_text());
    case K::Tagged:
      return trim(key.tag() + " " + key_text(key.untagged()));
    default:
      return trim(substitute_step_args(key, {}, {}).dump());
  }
}

// The first step of the pipeline with this id.
const config::PipelineStep* find_step(const config::PipelineConfig& pipeline, const std::string& id) {
  for (const auto& s : pipeline.steps)
    if (s.id == id) return &s;
  return nullptr;
}

using StepOutcome = std::expected<StepResult, std::string>;

// What the steps of one level share with the run while they run: their
// outcomes as they arrive, the first error among them, and whether the run
// was asked to stop.
struct LevelState {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::optional<std::string> first_error;
  bool stop_requested = false;
};

// Where a step's outcome lands; `stopped` when the step was asked to stop
// before it ended (its error is then a consequence, not a cause).
struct StepSlot {
  std::optional<StepOutcome> outcome;
  bool stopped = false;
};

// A spawned step: its task (with its own stop token) and its slot.
struct SpawnedStep {
  std::string id;
  std::shared_ptr<StepSlot> slot;
  core::Task task;
};

SpawnedStep spawn_step(std::string id, std::function<StepOutcome(std::stop_token)> body,
                       std::shared_ptr<LevelState> level) {
  auto slot = std::make_shared<StepSlot>();
  {
    std::lock_guard lock(level->mu);
    ++level->running;
  }
  core::Task task([slot, body = std::move(body), level](std::stop_token own) {
    StepOutcome outcome = std::unexpected(std::string());
    try {
      outcome = body(own);
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format(fmt::runtime(kErrStepPanicked), e.what()));
    } catch (...) {
      outcome = std::unexpected(fmt::format(fmt::runtime(kErrStepPanicked), "unknown failure"));
    }
    std::lock_guard lock(level->mu);
    if (!outcome && !level->first_error) level->first_error = outcome.error();
    slot->stopped = own.stop_requested();
    slot->outcome = std::move(outcome);
    --level->running;
    level->cv.notify_all();
  });
  return SpawnedStep{std::move(id), std::move(slot), std::move(task)};
}

// Asks every step of the level to stop and waits for them, together at most
// kStepStopWait; steps still running then are left to end by themselves
// (they own everything they use). A step whose body has returned is joined:
// its thread ends as soon as it has released what it captured.
void stop_level(std::vector<SpawnedStep>& spawned) {
  for (auto& s : spawned) s.task.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + kStepStopWait;
  for (auto& s : spawned) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    s.task.join_for(std::max(left, std::chrono::milliseconds(0)));  // detaches a step not done by then
  }
}

// A configured name as printed for a person: control characters escaped.
std::string shown(std::string_view text) { return core::escape_controls(text, core::LayoutControls::kKeep); }

// Never onto the line of an open approval prompt.
void print(std::FILE* out, const std::string& text) {
  if (out) core::console_write(out, text);
}

}  // namespace

namespace {

constexpr std::string_view kInputsPlaceholderOpen = "${inputs.";

// Appends to `names`, once each, the NAME of every "${inputs.NAME}" of
// `text` exactly as the run replaces it: no blanks inside the braces, NAME
// up to the first "}" and holding no "{".
void collect_input_names(std::string_view text, std::vector<std::string>& names) {
  for (auto at = text.find(kInputsPlaceholderOpen); at != std::string_view::npos;
       at = text.find(kInputsPlaceholderOpen, at + 1)) {
    const auto begin = at + kInputsPlaceholderOpen.size();
    const auto close = text.find('}', begin);
    if (close == std::string_view::npos) return;
    const std::string_view name = text.substr(begin, close - begin);
    if (name.empty() || name.find('{') != std::string_view::npos) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
}

// The same over the texts of a tool step's arguments that the run
// substitutes: string values, not mapping keys.
void collect_input_names(const config::YamlValue& args, std::vector<std::string>& names) {
  using K = config::YamlValue::Kind;
  switch (args.kind()) {
    case K::String:
      collect_input_names(*args.as_string(), names);
      break;
    case K::Sequence:
      for (const auto& item : args.items()) collect_input_names(item, names);
      break;
    case K::Mapping:
      for (const auto& [key, value] : args.entries()) collect_input_names(value, names);
      break;
    case K::Tagged:
      collect_input_names(args.untagged(), names);
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<std::string> missing_required_inputs(const config::PipelineConfig& pipeline,
                                                   const std::map<std::string, std::string>& inputs,
                                                   bool undeclared) {
  std::vector<std::string> missing;
  for (const auto& input : pipeline.inputs) {
    if (input.required && !inputs.contains(input.name)) missing.push_back(input.name);
  }
  if (undeclared) {
    std::vector<std::string> named;
    for (const auto& step : pipeline.steps) {
      if (const auto* a = step.agent()) collect_input_names(a->task, named);
      if (const auto* t = step.tool()) collect_input_names(t->args, named);
    }
    for (const auto& name : named) {
      const bool declared = std::any_of(pipeline.inputs.begin(), pipeline.inputs.end(),
                                        [&](const config::PipelineInput& i) { return i.name == name; });
      if (!declared && !inputs.contains(name)) missing.push_back(name);
    }
  }
  if (missing.empty()) return std::nullopt;
  std::string text;
  for (const auto& name : missing) {
    if (!text.empty()) text += "; ";
    text += fmt::format(fmt::runtime(kErrMissingInput), name, pipeline.name);
  }
  return text;
}

RunInputs own_inputs(std::map<std::string, std::string> inputs) {
  return std::make_shared<const std::map<std::string, std::string>>(std::move(inputs));
}

RunPipelineRequest RunPipelineRequest::create(std::string pipeline, std::map<std::string, std::string> inputs) {
  return RunPipelineRequest{std::move(pipeline), std::nullopt, std::nullopt, own_inputs(std::move(inputs)),
                            core::Uuid::new_v4()};
}

events::StoreResult<void> emit_engine_event(events::EventBus& bus, std::string stream_id, events::EventKind kind,
                                            const core::Uuid& correlation_id) {
  auto event = events::Event::create(std::move(stream_id), std::move(kind), std::string(kEngineSource));
  event.correlation_id = correlation_id;
  return bus.publish(std::move(event));
}

bool is_row_refusal(std::string_view run_error) {
  auto prefix = [](std::string_view format) { return format.substr(0, format.find("{}")); };
  return run_error.starts_with(prefix(kErrRowRefused)) || run_error.starts_with(prefix(kErrEndRefused)) ||
         run_error.starts_with(prefix(kErrStoreGone));
}

std::string substitute_task(std::string_view task, const Outputs& inputs, const Outputs& outputs) {
  return substitute_text(std::string(task), inputs, outputs, kTaskOutputBytes);
}

nlohmann::json substitute_step_args(const config::YamlValue& args, const Outputs& inputs, const Outputs& outputs) {
  using K = config::YamlValue::Kind;
  switch (args.kind()) {
    case K::Null:
      return nullptr;
    case K::Bool:
      return *args.as_bool();
    case K::Int:
      if (auto u = args.as_u64()) return *u;
      if (auto i = args.as_i64()) return *i;
      [[fallthrough]];
    case K::Float: {
      auto d = args.as_double();
      if (!d || !std::isfinite(*d)) return nullptr;
      return *d;
    }
    case K::String:
      return substitute_text(*args.as_string(), inputs, outputs, std::nullopt);
    case K::Sequence: {
      auto arr = nlohmann::json::array();
      for (const auto& item : args.items()) arr.push_back(substitute_step_args(item, inputs, outputs));
      return arr;
    }
    case K::Mapping: {
      auto obj = nlohmann::json::object();
      for (const auto& [k, v] : args.entries()) {
        std::string name = k.kind() == K::String ? *k.as_string() : key_text(k);
        obj[name] = substitute_step_args(v, inputs, outputs);
      }
      return obj;
    }
    case K::Tagged:
      return substitute_step_args(args.untagged(), inputs, outputs);
  }
  return nullptr;
}

std::expected<AdmittedRun, std::string> admit_run(const runtime::Runtime& rt, RunPipelineRequest request) {
  const auto& ws = *rt.workspace;
  auto found = ws.pipelines.find(request.pipeline);
  if (found == ws.pipelines.end()) {
    std::string names;
    for (const auto& [name, _] : ws.pipelines) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(
        fmt::format(fmt::runtime(kErrPipelineNotFound), request.pipeline, names.empty() ? "(none)" : names));
  }
  config::PipelineConfig pipeline = found->second.clone();
  auto plan = wrap_plan_error(config::ExecutionPlan::build(pipeline));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // A fork runs with its parent's inputs as they were recorded.
  if (auto missing = missing_required_inputs(pipeline, *request.inputs, !request.resume))
    return std::unexpected(std::move(*missing));
  std::string stream_id = request.stream_id
                              ? *request.stream_id
                              : fmt::format("pipeline-{}-{}", pipeline.name, core::Uuid::new_v4().to_string());
  return AdmittedRun{std::move(pipeline), std::move(*plan), std::move(request), std::move(stream_id)};
}

RunStream::RunStream(const runtime::Runtime& rt, std::string stream_id, std::string pipeline,
                     core::Uuid correlation_id, bool announces_completion, RunLedgerPtr ledger)
    : runtime_(rt),
      stream_id_(std::move(stream_id)),
      pipeline_(std::move(pipeline)),
      correlation_id_(correlation_id),
      announces_(announces_completion),
      ledger_(ledger ? std::move(ledger) : std::make_shared<RunLedger>(rt.bus, correlation_id)),
      refusals_(rt.bus->watch_refusals(stream_id_, [calls = ledger_](const events::StoreError& e) {
        calls->note_refusal(e);
      })) {
  // A run that announces its end tries its refused end rows again itself,
  // for a while, unless its caller asked otherwise (a served run's router
  // drives its own tries).
  if (announces_ && !ledger_->retries_end_rows()) ledger_->retry_end_rows_for(kEndRowsRetryBound);
}

RunStream::~RunStream() {
  if (!written_ || ended_) return;
  try {
    (void)fail(std::string(kErrInterrupted));
  } catch (...) {
    // Nothing more can be recorded; the stream stays as it is.
  }
}

std::string RunStream::fail(std::string error) {
  if (auto refused = refusal_error()) error = *refused;
  std::optional<std::string> none;
  end(false, none, error);
  if (auto refused = refusal_error()) return *refused;
  return error;
}

std::optional<std::string> RunStream::complete(bool success, std::optional<std::string>& final_output) {
  if (auto refused = refusal_error()) {
    std::optional<std::string> none;
    end(false, none, refused);
    return refusal_error();
  }
  end(success, final_output, std::nullopt);
  return refusal_error();
}

std::optional<std::string> RunStream::refusal_error() const {
  const auto first = ended_ ? refused_before_end_ : ledger_->refusal();
  if (first) return fmt::format(fmt::runtime(kErrRowRefused), first->message());
  if (end_refused_) return fmt::format(fmt::runtime(kErrEndRefused), end_refused_->message());
  if (!written_) return std::nullopt;
  // Rows written into a file since removed or replaced are not in the store.
  if (auto here = runtime_.store->check_in_place(); !here)
    return fmt::format(fmt::runtime(kErrStoreGone), here.error().message());
  return std::nullopt;
}

void RunStream::end(bool success, std::optional<std::string>& final_output,
                    const std::optional<std::string>& error) {
  if (ended_) return;
  // The steps' last events (every tool call completed) come before the end.
  const bool owns_end = ledger_->close();
  refused_before_end_ = ledger_->refusal();
  ended_ = true;
  if (!written_ || !owns_end) return;
  // Each end event is tried even when one before it was refused: the store
  // may take rows again. An event is lent the final output and gives it back
  // once written, so a long one is held once more only as the row's text. A
  // served run keeps what the store refused and tries it again below, in
  // order.
  auto emit = [&](events::EventKind kind) {
    auto event = events::Event::create(stream_id_, std::move(kind), std::string(kEngineSource));
    event.correlation_id = correlation_id_;
    if (auto r = ledger_->end_row(event); !r && !end_refused_) end_refused_ = r.error();
    return std::move(event.kind);
  };
  emit(events::WorkflowCompleted{.success = success});
  if (success && final_output && !error) {
    auto sent = emit(events::ResponseReady{.conversation_id = stream_id_, .content = std::move(*final_output)});
    *final_output = std::move(sent.get_if<events::ResponseReady>()->content);
  }
  if (announces_) {
    auto sent = emit(events::PipelineCompleted{.pipeline = pipeline_,
                                               .success = success,
                                               .final_output = error ? std::nullopt : std::move(final_output),
                                               .error = error});
    if (!error) final_output = std::move(sent.get_if<events::PipelineCompleted>()->final_output);
  }
  const bool whole = ledger_->store_end_rows();
  if (!whole) {
    if (!end_refused_) end_refused_ = ledger_->latest_refusal();
  } else if (ledger_->retries_end_rows() && !refused_before_end_) {
    // Every end row the store refused was stored on a later try: the end is whole.
    end_refused_.reset();
  }
  // Nothing after the first end row the store still refused was stored (the
  // rows behind it were kept back and are let go): the run has no
  // PipelineCompleted and shows as running. Said, with its stream.
  if (announces_ && !whole) {
    const std::string why = end_refused_ ? end_refused_->message() : std::string("unknown refusal");
    core::console_write(stderr, fmt::format(fmt::runtime(kRunLeftOpenLine), core::one_line(stream_id_),
                                            correlation_id_.to_string(), core::one_line(why)));
  }
  const auto refusals_before = ledger_->refusals_noted();
  runtime_.tools->close_shell_session(stream_id_, kWorkflowEndReason);
  // The shell's close record is the last row of the run's end (told to the
  // ledger through the bus's watch when refused). A served run's end comes
  // after it, from the router: the refusal fails the run. A run that
  // announced its end has it stored already: its outcome stands as stored,
  // and the refusal is said.
  if (ledger_->refusals_noted() != refusals_before && !end_refused_ && !refused_before_end_) {
    const auto refused = ledger_->latest_refusal();
    if (!announces_) {
      end_refused_ = refused;
    } else {
      core::console_write(stderr, fmt::format(fmt::runtime(kAfterEndRefusedLine), core::one_line(stream_id_),
                                              core::one_line(refused ? refused->message() : "unknown refusal")));
    }
  }
}

namespace {

// What the levels of a run collected.
struct Collected {
  Outputs step_outputs;
  std::map<std::string, StepResult> step_results;
  bool success = true;
};

// Runs the levels of an admitted run one after another. An error (a step's
// error, a step that cannot be started, or a stop of the run) stops the
// steps still running and is returned; the caller ends the run.
class LevelRunner {
 public:
  LevelRunner(const runtime::Runtime& rt, const AdmittedRun& run, const RunStream& stream, std::stop_token stop,
              std::FILE* out)
      : rt_(rt),
        ws_(*rt.workspace),
        run_(run),
        request_(run.request),
        stream_(stream),
        stop_(std::move(stop)),
        out_(out),
        fresh_(!run.request.stream_id),
        memory_(std::make_shared<engine::RunMemory>(rt.bus)),
        approval_channel_(run.pipeline.approval_channel ? run.pipeline.approval_channel : rt.approval_channel),
        project_root_(rt.project_root_text()),
        context_config_(runtime::ContextConfig::from(ws_.project.runtime ? ws_.project.runtime->context
                                                                         : config::ContextWindowConfig{})) {}

  std::expected<Collected, std::string> run() {
    seed();
    std::size_t level_no = 0;
    for (const auto& level : run_.plan.levels) {
      ++level_no;
      if (stop_.stop_requested()) return stopped({});
      print_level(level_no, level);
      if (auto error = run_level(level)) return std::unexpected(std::move(*error));
      if (fresh_) print(out_, "\n");
    }
    return std::move(collected_);
  }

 private:
  // A resumed run starts with the frozen steps' outputs.
  void seed() {
    if (!request_.resume) return;
    for (const auto& [id, output] : request_.resume->frozen_outputs) {
      std::string agent_name;
      if (const auto* s = find_step(run_.pipeline, id))
        agent_name = s->agent() ? s->agent()->agent : "tool:" + s->tool()->tool;
      collected_.step_outputs[id] = output;
      collected_.step_results[id] = StepResult{id, agent_name, output, 0, true};
    }
  }

  void print_level(std::size_t level_no, const std::vector<std::string>& level) {
    if (!fresh_) return;
    if (level.size() == 1) {
      print(out_, fmt::format("  Level {}: {}\n", level_no, shown(level.front())));
      return;
    }
    std::vector<std::string> ids;
    for (const auto& id : level) ids.push_back(shown(id));
    print(out_, fmt::format("  Level {} (parallel): {}\n", level_no, fmt::join(ids, ", ")));
  }

  // Nothing new starts; the steps spawned so far are asked to stop and
  // awaited. Returns the error.
  std::unexpected<std::string> stopped(std::vector<SpawnedStep> spawned, std::string error = std::string(kErrInterrupted)) {
    stream_.ledger()->stop_starting();
    stop_level(spawned);
    return std::unexpected(std::move(error));
  }

  // The task of one step, or the error that keeps it from starting.
  std::expected<SpawnedStep, std::string> spawn(const std::string& id, const std::shared_ptr<LevelState>& level) {
    const auto* step = find_step(run_.pipeline, id);
    if (!step) return std::unexpected(fmt::format(fmt::runtime(kErrStepNotFound), id));
    const auto& outputs = collected_.step_outputs;
    if (const auto* tool = step->tool()) {
      ToolStepCaptures captures{id,
                                tool->tool,
                                stream_.id(),
                                project_root_,
                                approval_channel_,
                                rt_.approval_timeout,
                                substitute_step_args(tool->args, *request_.inputs, outputs),
                                rt_.bus,
                                rt_.orchestrator_handle,
                                rt_.tools,
                                memory_,
                                stream_.correlation_id(),
                                stream_.ledger()};
      return spawn_step(
          id, [captures = std::move(captures)](std::stop_token s) { return run_tool_step(captures, s); }, level);
    }
    const auto& agent_step = *step->agent();
    auto agent = ws_.agents.find(agent_step.agent);
    if (agent == ws_.agents.end())
      return std::unexpected(fmt::format(fmt::runtime(kErrAgentNotFound), agent_step.agent, id));
    std::string context;
    for (const auto& dep : step->depends_on) {
      if (auto it = outputs.find(dep); it != outputs.end())
        context += fmt::format("## Output from step '{}':\n{}\n\n", dep, it->second);
    }
    AgentStepContext ctx{agent->second,
                         id,
                         substitute_task(agent_step.task, *request_.inputs, outputs),
                         std::move(context),
                         stream_.id(),
                         project_root_,
                         approval_channel_,
                         rt_.approval_timeout,
                         rt_.provider,
                         rt_.orchestrator_handle,
                         rt_.bus,
                         rt_.store,
                         rt_.tools,
                         memory_,
                         stream_.correlation_id(),
                         ws_.project.defaults.max_iterations,
                         context_config_,
                         stream_.ledger()};
    // The step takes its context whole (a long task is not copied): the body runs once.
    return spawn_step(
        id, [ctx = std::move(ctx)](std::stop_token s) mutable { return run_agent_step(std::move(ctx), s); }, level);
  }

  // One level: every step spawned, then awaited together; the results are
  // collected in spawn order. The run's error, if any.
  std::optional<std::string> run_level(const std::vector<std::string>& level) {
    auto state = std::make_shared<LevelState>();
    std::vector<SpawnedStep> spawned;
    for (const auto& id : level) {
      if (request_.resume && request_.resume->frozen_step_ids.contains(id)) {
        if (fresh_) print(out_, fmt::format("    [{}] frozen (resumed from parent)\n", shown(id)));
        continue;
      }
      auto step = spawn(id, state);
      if (!step) {
        stopped(std::move(spawned));
        return std::move(step.error());
      }
      spawned.push_back(std::move(*step));
    }

    // Wait until every step ended, one failed, or the run is asked to stop.
    std::optional<std::string> error;
    {
      std::stop_callback on_run_stop(stop_, [&state] {
        std::lock_guard lock(state->mu);
        state->stop_requested = true;
        state->cv.notify_all();
      });
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->running == 0 || state->first_error || state->stop_requested; });
      if (state->stop_requested) {
        error = std::string(kErrInterrupted);
      } else if (state->first_error) {
        error = state->first_error;
      }
    }
    if (error) {
      stream_.ledger()->stop_starting();
      stop_level(spawned);
      // Of the steps that failed by themselves, the first in spawn order
      // names the run's error.
      if (*error != kErrInterrupted) {
        std::lock_guard lock(state->mu);
        for (const auto& s : spawned) {
          if (s.slot->outcome && !*s.slot->outcome && !s.slot->stopped) {
            error = s.slot->outcome->error();
            break;
          }
        }
      }
    } else {
      for (auto& s : spawned) s.task.join();
    }

    // The results, in spawn order.
    std::lock_guard results_lock(state->mu);
    for (auto& s : spawned) {
      if (!s.slot->outcome || !*s.slot->outcome) continue;
      StepResult& result = **s.slot->outcome;
      if (fresh_)
        print(out_, fmt::format("    [{}] {} ({} iterations)\n", shown(result.step_id),
                                result.success ? "done" : "FAILED", result.iterations));
      if (!result.success) collected_.success = false;
      collected_.step_outputs[s.id] = result.output;
      collected_.step_results[s.id] = std::move(result);
    }
    return error;
  }

  const runtime::Runtime& rt_;
  const config::Workspace& ws_;
  const AdmittedRun& run_;
  const RunPipelineRequest& request_;
  const RunStream& stream_;
  std::stop_token stop_;
  std::FILE* out_;
  const bool fresh_;
  engine::RunMemoryPtr memory_;
  const std::optional<std::string> approval_channel_;
  const std::string project_root_;
  const runtime::ContextConfig context_config_;
  Collected collected_;
};

}  // namespace

std::expected<RunPipelineResult, std::string> run_admitted(const runtime::Runtime& rt, AdmittedRun run,
                                                           RunStream& stream, std::stop_token stop, std::FILE* out) {
  auto collected = LevelRunner(rt, run, stream, std::move(stop), out).run();
  if (!collected) return std::unexpected(stream.fail(std::move(collected.error())));
  // The outputs by id served the steps' placeholders; the results hold the
  // same texts. The final output is taken out of its step's result while
  // the end events are written, and copied back after when the caller keeps
  // the steps' results.
  const auto final_step = final_output_step(
      run.pipeline.output ? std::optional<std::string>(run.pipeline.output->step) : std::nullopt, run.plan.levels,
      collected->step_outputs);
  collected->step_outputs.clear();
  auto& results = collected->step_results;
  std::optional<std::string> final_output;
  if (final_step) final_output = std::move(results.at(*final_step).output);
  if (auto refused = stream.complete(collected->success, final_output)) return std::unexpected(std::move(*refused));
  if (!run.request.keep_step_results) {
    results.clear();
  } else if (final_step) {
    results.at(*final_step).output = *final_output;
  }
  return RunPipelineResult{run.pipeline.name, collected->success, std::move(final_output), std::move(results)};
}

std::expected<RunPipelineResult, std::string> run_pipeline(const runtime::Runtime& rt, RunPipelineRequest request,
                                                           std::stop_token stop, std::FILE* out) {
  auto admitted = admit_run(rt, std::move(request));
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const auto& req = admitted->request;
  const bool fresh = !req.stream_id;
  const bool resumed = req.resume.has_value();
  RunStream stream(rt, admitted->stream_id, admitted->pipeline.name, req.correlation_id, fresh || resumed,
                   req.ledger);

  // The opening: a served or resumed stream has its first events already.
  if (!fresh) stream.mark_written();
  auto& bus = *rt.bus;
  if (fresh) {
    // A request the store refused is no run: nothing of it is written.
    if (auto r = emit_engine_event(bus, stream.id(),
                                   events::PipelineRequested{.pipeline = admitted->pipeline.name, .inputs = *req.inputs},
                                   req.correlation_id);
        !r)
      return std::unexpected(fmt::format(fmt::runtime(kErrRowRefused), r.error().message()));
    stream.mark_written();
  }
  std::uint64_t node_count = 0;
  for (const auto& level : admitted->plan.levels) node_count += level.size();
  if (!resumed) {
    if (auto r = emit_engine_event(
            bus, stream.id(),
            events::WorkflowStarted{.user_message = fmt::format("pipeline: {}", admitted->pipeline.name),
                                    .node_count = node_count},
            req.correlation_id);
        !r)
      return std::unexpected(stream.fail(fmt::format(fmt::runtime(kErrRowRefused), r.error().message())));
  }
  if (fresh)
    print(out, fmt::format("  Execution plan: {} steps, {} levels\n\n", node_count, admitted->plan.levels.size()));
  return run_admitted(rt, std::move(*admitted), stream, std::move(stop), out);
}

}  // namespace velk::handlers
