// The record declarations of every configuration file kind, for the readers
// and the schema documents (internal to src/config).
#pragma once

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/record.hpp"
#include "config/tool.hpp"

namespace velk::config::detail {

// Declares one accessor per record type, each handing out a const reference to that record's
// RecordDef table. tool_def serves both the reader of tool files and the schema documents, so an
// edit to its table changes what is read and what is published together.
const RecordDef<LlmConfig>& llm_def();
const RecordDef<DefaultsConfig>& defaults_def();
const RecordDef<PolicyConfig>& policy_def();
const RecordDef<FileWriteContract>& file_write_def();
const RecordDef<RateLimitConfig>& rate_limit_def();
const RecordDef<ContractsConfig>& contracts_def();
const RecordDef<ShellConfig>& shell_def();
const RecordDef<ContextWindowConfig>& context_def();
const RecordDef<RuntimeConfig>& runtime_def();
const RecordDef<LangfuseConfig>& langfuse_def();
const RecordDef<ServicesConfig>& services_def();
const RecordDef<McpRestartConfig>& mcp_restart_def();
const RecordDef<McpServerConfig>& mcp_server_def();
const RecordDef<ProjectConfig>& project_def();

// Root records, as project_def is: schema_document passes each of them to document_schema to build
// the document of one file kind.
const RecordDef<AgentConfig>& agent_def();
const RecordDef<ToolConfig>& tool_def();
const RecordDef<PipelineConfig>& pipeline_def();

}  // namespace velk::config::detail
