/*
 * Reads agent YAML through one table that ties each key to a field of the record. Both readers go
 * through that table, so a key added there is known to both, and the file variant only adds the
 * path to the outcome.
 */
#include "config/agent.hpp"

#include "config/records.hpp"

namespace velk::config {

using namespace detail;  // NOLINT: the field makers read as a table

namespace {
constexpr std::string_view kAgentDoc = "Agent configuration (`agents/*.yml`).";
}  // namespace

namespace detail {

const RecordDef<AgentConfig>& agent_def() {
  using R = AgentConfig;
  // Built on the first call and then shared, so the returned reference stays valid for later
  // callers. Only `name` is marked required.
  static const RecordDef<R> def{"AgentConfig", kAgentDoc, {
      text<R>("name", &R::name, {.required = true}),
      opt_text<R>("description", &R::description),
      opt_text<R>("model", &R::model),
      opt_text<R>("system_prompt", &R::system_prompt),
      text_list<R>("tools", &R::tools),
      opt_uint<R>("max_iterations", &R::max_iterations, IntKind::Usize),
      opt_uint<R>("timeout_secs", &R::timeout_secs, IntKind::U64),
      opt_record<R>("policy", &R::policy, &policy_def),
  }};
  return def;
}

}  // namespace detail

std::expected<AgentConfig, core::ReadError> AgentConfig::from_yaml(std::string_view text) {
  return read_document(text, agent_def());
}

std::expected<AgentConfig, ConfigError> AgentConfig::from_yaml_file(const std::filesystem::path& path,
                                                                    std::string_view text) {
  // The file is not opened here: the caller has already read `text`, and `path` only accompanies
  // the result.
  return in_yaml_file(path, text, from_yaml(text));
}

}  // namespace velk::config
