#include "config/pipeline.hpp"

#include <fmt/format.h>

#include "config/records.hpp"

namespace velk::config {

using namespace detail;  // NOLINT: the field makers read as a table

namespace {

constexpr std::string_view kPipelineDoc = "Pipeline configuration (`pipelines/*.yml`).";
constexpr std::string_view kInputDoc = "A declared input parameter for the pipeline.";
constexpr std::string_view kOutputDoc = "Declares which step produces the final pipeline output.";
constexpr std::string_view kStepDoc =
    "Wire format. Both arms' fields are optional so we can detect ambiguous (`agent:` + `tool:`) and empty "
    "configs ourselves with a clear error message instead of relying on the record reader's \"did not match "
    "any variant\" output.";
constexpr std::string_view kApprovalChannelDoc =
    "Per-pipeline approval channel override (ADR-0022 §\"Resolution order\"). When set, takes precedence over "
    "the project's `default_approval_channel:`. The value must match the `name:` of an entry under "
    "`project.yml::approvals:`.";

const RecordDef<PipelineInput>& input_def() {
  using R = PipelineInput;
  static const RecordDef<R> def{"PipelineInput", kInputDoc, {
      text<R>("name", &R::name, {.required = true}),
      text<R>("type", &R::type),
      flag<R>("required", &R::required),
  }};
  return def;
}

const RecordDef<PipelineOutput>& output_def() {
  using R = PipelineOutput;
  static const RecordDef<R> def{"PipelineOutput", kOutputDoc, {
      text<R>("step", &R::step, {.required = true}),
  }};
  return def;
}

// The wire form; its schema definition is named after the converted step.
const RecordDef<PipelineStepRaw>& step_raw_def() {
  using R = PipelineStepRaw;
  constexpr Opts no_default{.schema_default = false};
  static const RecordDef<R> def{"PipelineStepRaw", kStepDoc, {
      text<R>("id", &R::id, {.required = true}),
      opt_text<R>("agent", &R::agent, no_default),
      opt_text<R>("task", &R::task, no_default),
      opt_text<R>("tool", &R::tool, no_default),
      opt_yaml<R>("args", &R::args, no_default),
      text_list<R>("depends_on", &R::depends_on, no_default),
  }, "PipelineStep"};
  return def;
}

PipelineStepRaw to_raw(const PipelineStep& s) {
  PipelineStepRaw raw;
  raw.id = s.id;
  raw.depends_on = s.depends_on;
  if (const auto* a = s.agent()) {
    raw.agent = a->agent;
    raw.task = a->task;
  } else if (const auto* t = s.tool()) {
    raw.tool = t->tool;
    if (!t->args.is_null()) raw.args = t->args;
  }
  return raw;
}

Field<PipelineConfig> steps_field() {
  Field<PipelineConfig> f;
  f.key = "steps";
  f.required = true;
  f.read = [](const YamlValue& v, PipelineConfig& r, const ReadCtx& ctx) -> ReadResult {
    auto steps = read_list<PipelineStep>(v, ctx, [&ctx](const YamlValue& item) -> std::expected<PipelineStep, ReadError> {
      auto raw = read_record(item, step_raw_def(), ctx);
      if (!raw) return std::unexpected(raw.error());
      auto step = PipelineStep::from_raw(std::move(*raw));
      if (!step) return fail_at(ReadError(step.error()), item, ctx);
      return std::move(*step);
    });
    if (!steps) return std::unexpected(steps.error());
    r.steps = std::move(*steps);
    return {};
  };
  f.value = [](const PipelineConfig& r) {
    Json a = Json::array();
    for (const auto& s : r.steps) a.push_back(record_value(step_raw_def(), to_raw(s)));
    return a;
  };
  f.fragment = [](SchemaGen& g) { return Json{{"type", "array"}, {"items", g.ref(step_raw_def())}}; };
  return f;
}

}  // namespace

std::expected<PipelineStep, std::string> PipelineStep::from_raw(PipelineStepRaw raw) {
  const bool agent = raw.agent.has_value();
  const bool task = raw.task.has_value();
  const bool tool = raw.tool.has_value();
  const bool args = raw.args.has_value();
  auto fail = [&raw](std::string_view form) {
    return std::unexpected(fmt::format(fmt::runtime(form), raw.id));
  };
  PipelineStep step;
  step.id = std::move(raw.id);
  step.depends_on = std::move(raw.depends_on);
  if (agent && task && !tool && !args) {
    step.kind = AgentStep{std::move(*raw.agent), std::move(*raw.task)};
    return step;
  }
  if (!agent && !task && tool) {
    step.kind = ToolStep{std::move(*raw.tool), args ? std::move(*raw.args) : YamlValue()};
    return step;
  }
  raw.id = step.id;
  if (agent && !task && !tool && !args) return fail(kStepTaskRequired);
  if (!agent && !task && !tool && !args) return fail(kStepNeitherKind);
  if (!agent && task && !tool && !args) return fail(kStepAgentRequired);
  if (!agent && !task && !tool && args) return fail(kStepToolRequired);
  return fail(kStepBothKinds);
}

namespace detail {

const RecordDef<PipelineConfig>& pipeline_def() {
  using R = PipelineConfig;
  static const RecordDef<R> def{"PipelineConfig", kPipelineDoc, {
      text<R>("name", &R::name, {.required = true}),
      opt_text<R>("description", &R::description),
      record_list<R>("inputs", &R::inputs, &input_def),
      steps_field(),
      opt_record<R>("output", &R::output, &output_def),
      opt_text<R>("approval_channel", &R::approval_channel, {.description = kApprovalChannelDoc}),
  }};
  return def;
}

}  // namespace detail

std::expected<PipelineConfig, core::ReadError> PipelineConfig::from_yaml(std::string_view text) {
  return read_document(text, pipeline_def());
}

std::expected<PipelineConfig, ConfigError> PipelineConfig::from_yaml_file(const std::filesystem::path& path,
                                                                          std::string_view text) {
  return in_yaml_file(path, text, from_yaml(text));
}

}  // namespace velk::config
