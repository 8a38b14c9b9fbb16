/*
 * Describes a tool file as tables of fields, from which reading, conversion back to JSON and
 * schema generation all work. from_yaml hands the root table to read_document; plain keys use the
 * shared field makers, while the method, parameters and implementation fields bring their own
 * read, value and fragment functions. The implementation is a tagged union: its kind key picks the
 * HTTP or the shell table, and the chosen arm is read from the same mapping that holds the tag.
 */
#include "config/tool.hpp"

#include <array>

#include "config/records.hpp"

namespace velk::config {

using namespace detail;  // NOLINT: the field makers read as a table

namespace {

constexpr std::string_view kToolDoc = "Custom tool configuration (`tools/*.yml`).";
constexpr std::string_view kParametersDoc = "JSON Schema for the tool's parameters (sent to the LLM).";
constexpr std::string_view kRequiresApprovalDoc =
    "Whether this tool requires human approval before execution. Defaults depend on implementation kind (see "
    "[`ImplementationConfig`]).";
constexpr std::string_view kImplementationFieldDoc = "The implementation backend for this tool.";
constexpr std::string_view kImplementationDoc = "Implementation backend for a declarative tool.";
constexpr std::string_view kHttpDoc =
    "HTTP request. `${args.X}` placeholders in url, headers, and body_template are resolved at call time from "
    "the LLM's arguments.";
constexpr std::string_view kShellDoc =
    "Shell command. `${args.X}` placeholders in `command_template` are resolved at call time. Runs through the "
    "persistent [`ShellSessionPool`](velk::runtime::ShellSessionPool) (same pool as the built-in "
    "`execute_shell_command`).\n\n**Default `requires_approval: true`** — see ADR-0014 §4.";
constexpr std::string_view kCommandTemplateDoc = "Command template with `${args.X}` placeholders.";
constexpr std::string_view kShellTimeoutDoc = "Per-command timeout in seconds (default: 30).";

constexpr std::string_view kImplementationName = "ImplementationConfig";
constexpr std::string_view kHttpMethodName = "HttpMethod";
constexpr std::string_view kKindKey = "kind";
// Position 0 is the HTTP arm and 1 the shell arm; the reader, the value function and the schema
// pick names by these positions, so reordering the array swaps the tags everywhere.
constexpr std::array<std::string_view, 2> kKindNames = {"http", "shell"};
// Same order as HttpMethod, because method_field casts an index to the enum and http_method_name
// casts back: "PUT" is index 2, HttpMethod::Put.
constexpr std::array<std::string_view, 5> kMethodNames = {"GET", "POST", "PUT", "PATCH", "DELETE"};

using Http = ImplementationConfig::Http;
using Shell = ImplementationConfig::Shell;

Json http_method_schema(SchemaGen&) {
  return Json{{"type", "string"}, {"enum", Json(std::vector<std::string>(kMethodNames.begin(), kMethodNames.end()))}};
}

Field<Http> method_field() {
  Field<Http> f;
  f.key = "method";
  f.required = true;
  f.read = [](const YamlValue& v, Http& r, const ReadCtx& ctx) -> ReadResult {
    // A value that is no string is a type error; a string that names no method falls through the
    // loop to the unknown-variant error instead.
    if (v.kind() != YamlValue::Kind::String) return invalid_type(v, core::kExpectVariantIdentifier, ctx);
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
      // The comparison is exact, so "get" is an unknown variant and not GET.
      if (v.scalar_text() == kMethodNames[i]) {
        r.method = static_cast<HttpMethod>(i);
        return {};
      }
    }
    return fail_at(ReadError::unknown_variant(v.scalar_text(), kMethodNames), v, ctx);
  };
  f.value = [](const Http& r) { return Json(http_method_name(r.method)); };
  f.fragment = [](SchemaGen& g) { return g.ref_custom(kHttpMethodName, http_method_schema); };
  return f;
}

const RecordDef<Http>& http_def() {
  using R = Http;
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const RecordDef<R> def{"ImplementationConfig::Http", kHttpDoc, {
      method_field(),
      text<R>("url", &R::url, {.required = true}),
      text_map<R>("headers", &R::headers),
      opt_text<R>("body_template", &R::body_template),
  }};
  return def;
}

const RecordDef<Shell>& shell_arm_def() {
  using R = Shell;
  static const RecordDef<R> def{"ImplementationConfig::Shell", kShellDoc, {
      text<R>("command_template", &R::command_template, {.description = kCommandTemplateDoc, .required = true}),
      opt_uint<R>("timeout_secs", &R::timeout_secs, IntKind::U64, {.description = kShellTimeoutDoc}),
  }};
  return def;
}

// One variant: the tag property with its single name, the arm's own keys.
template <class A>
Json variant_schema(const RecordDef<A>& def, std::string_view tag, SchemaGen& gen) {
  // The arm's table does not declare the tag, so the schema made from it gets the kind property
  // added here.
  Json s = record_schema(def, gen);
  s["properties"][std::string(kKindKey)] = Json{{"type", "string"}, {"enum", Json::array({tag})}};
  // The empty default covers an arm schema without a required list. The tag is always required,
  // and sorting keeps the list in a stable order: method and url become kind, method, url.
  std::vector<std::string> required = s.value("required", std::vector<std::string>{});
  required.emplace_back(kKindKey);
  std::sort(required.begin(), required.end());
  s["required"] = required;
  return s;
}

Json implementation_schema(SchemaGen& gen) {
  // Each arm allows a single kind name, so a mapping cannot match both: with kind "shell" the HTTP
  // arm fails on its enum.
  return Json{{"description", kImplementationDoc},
              {"oneOf", Json::array({variant_schema(http_def(), kKindNames[0], gen),
                                     variant_schema(shell_arm_def(), kKindNames[1], gen)})}};
}

// The tag and the arm's keys share one mapping: find `kind` anywhere in it,
// then read the arm from the same entries with captured-value typing.
std::expected<ImplementationConfig, ReadError> read_implementation(const YamlValue& v, const ReadCtx& ctx) {
  if (!v.is_mapping()) return invalid_type(v, core::expect_internally_tagged(kImplementationName), ctx);
  std::optional<YamlValue> kind;
  // The scan does not stop at the first match: the tag may stand after the arm's own keys, and a
  // second kind has to be found and reported at its key.
  for (const auto& [key, value] : v.entries()) {
    if (key.is_scalar() && key.scalar_text() == kKindKey) {
      if (kind) return fail_at(ReadError::duplicate_field(kKindKey), key, ctx);
      kind = value;
    }
  }
  if (!kind) return fail_at(ReadError::missing_field(kKindKey), v, ctx);
  if (kind->kind() != YamlValue::Kind::String) return invalid_type(*kind, core::kExpectVariantIdentifier, ctx);
  // Applies to the arm's fields only; errors about the tag itself are reported with the caller's
  // context.
  ReadCtx typed{ctx.text, true};
  const std::string& tag = kind->scalar_text();
  if (tag == kKindNames[0]) {
    // The whole mapping goes in, tag included, so read_record has to tolerate a kind key that the
    // arm's table does not declare.
    auto arm = read_record(v, http_def(), typed);
    if (!arm) return std::unexpected(arm.error());
    return ImplementationConfig{std::move(*arm)};
  }
  if (tag == kKindNames[1]) {
    auto arm = read_record(v, shell_arm_def(), typed);
    if (!arm) return std::unexpected(arm.error());
    return ImplementationConfig{std::move(*arm)};
  }
  // Placed at the value of kind, so the error points at the wrong name and not at the whole
  // mapping.
  return fail_at(ReadError::unknown_variant(tag, kKindNames), *kind, ctx);
}

Field<ToolConfig> parameters_field() {
  Field<ToolConfig> f;
  f.key = "parameters";
  f.description = kParametersDoc;
  f.required = true;
  f.read = [](const YamlValue& v, ToolConfig& r, const ReadCtx& ctx) -> ReadResult {
    // Anything read_json_value can convert is accepted, and r.parameters is assigned only once
    // that has succeeded.
    auto j = read_json_value(v, ctx);
    if (!j) return std::unexpected(j.error());
    r.parameters = std::move(*j);
    return {};
  };
  f.value = [](const ToolConfig& r) { return r.parameters; };
  // The schema "true" admits every value, in line with a reader that puts no condition of its own
  // on the shape.
  f.fragment = [](SchemaGen&) { return Json(true); };
  return f;
}

Field<ToolConfig> implementation_field() {
  Field<ToolConfig> f;
  f.key = "implementation";
  f.description = kImplementationFieldDoc;
  f.required = true;
  f.read = [](const YamlValue& v, ToolConfig& r, const ReadCtx& ctx) -> ReadResult {
    auto impl = read_implementation(v, ctx);
    if (!impl) return std::unexpected(impl.error());
    r.implementation = std::move(*impl);
    return {};
  };
  // Mirror of read_implementation: the arm's keys and the tag go into one flat object, with no
  // nesting under the arm's name.
  f.value = [](const ToolConfig& r) {
    if (const auto* h = r.implementation.http()) {
      Json j = record_value(http_def(), *h);
      j[std::string(kKindKey)] = kKindNames[0];
      return j;
    }
    // The variant has two alternatives, so a null http() means the shell arm is held and shell()
    // can be dereferenced. A third arm would need its own branch before this point.
    Json j = record_value(shell_arm_def(), *r.implementation.shell());
    j[std::string(kKindKey)] = kKindNames[1];
    return j;
  };
  f.fragment = [](SchemaGen& g) { return g.ref_custom(kImplementationName, implementation_schema); };
  return f;
}

}  // namespace

// Indexes without a range check, so m must be one of the five enumerators. The view refers to
// static text and does not expire.
std::string_view http_method_name(HttpMethod m) { return kMethodNames[static_cast<std::size_t>(m)]; }

namespace detail {

const RecordDef<ToolConfig>& tool_def() {
  using R = ToolConfig;
  static const RecordDef<R> def{"ToolConfig", kToolDoc, {
      text<R>("name", &R::name, {.required = true}),
      text<R>("description", &R::description, {.required = true}),
      parameters_field(),
      opt_flag<R>("requires_approval", &R::requires_approval, {.description = kRequiresApprovalDoc}),
      implementation_field(),
  }};
  return def;
}

}  // namespace detail

std::expected<ToolConfig, core::ReadError> ToolConfig::from_yaml(std::string_view text) {
  return read_document(text, tool_def());
}

std::expected<ToolConfig, ConfigError> ToolConfig::from_yaml_file(const std::filesystem::path& path,
                                                                  std::string_view text) {
  // Nothing here opens the path: the caller supplies the text, and in_yaml_file takes the path and
  // text along to turn a ReadError result into a ConfigError one.
  return in_yaml_file(path, text, from_yaml(text));
}

}  // namespace velk::config
