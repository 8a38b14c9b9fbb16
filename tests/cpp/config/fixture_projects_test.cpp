// The fixture projects under tests/fixtures/projects read into their records
// the way the workspace loader reads them: templates first, then the record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/template.hpp"
#include "config/tool.hpp"

namespace velk::config {
namespace {

namespace fs = std::filesystem;

// Reads two fixture projects from the source tree and checks the resulting records field by field.
// Each test loads project.yml first, because the variables for every other file come from that
// record: load_project feeds vars_of, whose map goes to load for the agents, tools and pipelines.
// The two loaders differ on a placeholder that does not resolve: load_project falls back to the
// raw text, while load reports a failure.
const fs::path kProjects = fs::path(VELK_SOURCE_DIR) / "tests/fixtures/projects";

// Binary mode keeps line endings as they are in the file. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// project.yml: substituted without variables; when that fails, the raw text.
ProjectConfig load_project(const fs::path& root) {
  std::string raw = slurp(root / "project.yml");
  auto text = substitute_templates(raw, {}, root / "project.yml");
  auto p = ProjectConfig::from_yaml_file(root / "project.yml", text ? *text : raw);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one. After a failure the caller goes on with a default record.
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : ProjectConfig{};
}

// Works on a copy, so the project's own variables stay as read. The project's name and version are
// set last and replace variables with the same keys; without a version, no project.version is
// added here.
TemplateVars vars_of(const ProjectConfig& p) {
  TemplateVars v = p.variables;
  v["project.name"] = p.name;
  if (p.version) v["project.version"] = *p.version;
  return v;
}

// R needs a default constructor, for the failure paths, and a static from_yaml_file. A failed
// substitution is recorded and returns before the YAML is parsed.
template <class R>
R load(const fs::path& file, const TemplateVars& vars) {
  auto text = substitute_templates(slurp(file), vars, file);
  EXPECT_TRUE(text.has_value()) << file << (text ? "" : text.error().message());
  if (!text) return R{};
  auto r = R::from_yaml_file(file, *text);
  EXPECT_TRUE(r.has_value()) << file << (r ? "" : r.error().message());
  return r ? *r : R{};
}

TEST(FixtureProjects, MinimalProject) {
  auto p = load_project(kProjects / "minimal");
  EXPECT_EQ(p.name, "minimal");
  EXPECT_FALSE(p.llm);
  auto vars = vars_of(p);
  auto a = load<AgentConfig>(kProjects / "minimal/agents/assistant.yml", vars);
  EXPECT_EQ(a.name, "assistant");
  auto pl = load<PipelineConfig>(kProjects / "minimal/pipelines/ask.yml", vars);
  ASSERT_EQ(pl.steps.size(), 1u);
  // Substitution leaves an inputs placeholder as written and still succeeds, although vars_of adds
  // no such name.
  EXPECT_EQ(pl.steps[0].agent()->task, "${inputs.question}");
}

TEST(FixtureProjects, FullProjectUsesEverySection) {
  ::setenv("VELK_FIXTURE_API_KEY", "key-from-env", 1);
  // The variable has to be set before this call, which puts its value into the record. It can be
  // unset right after, so that it does not leak into other tests of the same process.
  auto p = load_project(kProjects / "full");
  ::unsetenv("VELK_FIXTURE_API_KEY");
  EXPECT_EQ(p.schema_version, "1");
  EXPECT_EQ(p.version, "2.3.0");
  ASSERT_TRUE(p.llm);
  EXPECT_EQ(p.llm->api_key, "key-from-env");
  EXPECT_EQ(p.defaults.max_iterations, 12u);
  EXPECT_TRUE(p.policy.enabled);
  EXPECT_EQ(p.contracts.file_write.deny_patterns, (std::vector<std::string>{"*.env", "*.key"}));
  // 4294967295 is the largest 32-bit unsigned value, so a narrower or signed 32-bit field would
  // not keep it.
  EXPECT_EQ(p.contracts.rate_limit.web_requests_per_minute, 4294967295u);
  ASSERT_TRUE(p.runtime);
  EXPECT_EQ(p.runtime->shell.shell_path, "/bin/sh");
  EXPECT_EQ(p.runtime->context.min_tail_turns, 2u);
  ASSERT_TRUE(p.services && p.services->langfuse);
  EXPECT_EQ(p.services->langfuse->batch_size, 20u);
  ASSERT_EQ(p.mcp_servers.size(), 2u);
  EXPECT_EQ(p.mcp_servers[0].env.at("HOME"), "/tmp/newsroom");
  EXPECT_EQ(p.mcp_servers[0].restart->backoff_secs, (std::vector<std::uint64_t>{1, 5, 30}));
  // A deny list that is present but empty must stay distinct from one that is absent, hence both
  // checks.
  EXPECT_TRUE(p.mcp_servers[1].deny && p.mcp_servers[1].deny->empty());
  ASSERT_EQ(p.connectors.size(), 2u);
  EXPECT_EQ(p.connectors[1].tag(), "!custom");
  EXPECT_EQ(p.outputs.size(), 1u);
  EXPECT_EQ(p.approvals[0].get("name")->scalar_text(), "desk");
  EXPECT_EQ(p.default_approval_channel, "desk");
  EXPECT_EQ(p.store, "sqlite");

  auto vars = vars_of(p);
  auto r = load<AgentConfig>(kProjects / "full/agents/researcher.yml", vars);
  EXPECT_EQ(r.description, "Finds sources in eu-west.");
  EXPECT_EQ(*r.system_prompt,
            "You research topics for the science desk of newsroom 2.3.0.\n"
            "# Lines like this one keep their ${placeholders} as written.\n");
  EXPECT_EQ(r.tools.size(), 3u);
  ASSERT_TRUE(r.policy);
  EXPECT_EQ(r.policy->allow, std::vector<std::string>{"curl *"});
  auto w = load<AgentConfig>(kProjects / "full/agents/writer.yml", vars);
  EXPECT_EQ(w.tools, (std::vector<std::string>{"write_file", "word_count"}));

  auto search = load<ToolConfig>(kProjects / "full/tools/search.yml", vars);
  ASSERT_TRUE(search.implementation.http());
  // The args placeholders pass through loading unchanged, as do the inputs and steps placeholders
  // in the pipeline below.
  EXPECT_EQ(search.implementation.http()->url, "https://search.example.test/eu-west?q=${args.query}&n=${args.limit}");
  EXPECT_EQ(search.implementation.http()->headers.at("X-Desk"), "science");
  EXPECT_EQ(search.parameters["required"][0], "query");
  auto wc = load<ToolConfig>(kProjects / "full/tools/word_count.yml", vars);
  ASSERT_TRUE(wc.implementation.shell());
  EXPECT_EQ(wc.implementation.shell()->timeout_secs, 10u);

  auto pl = load<PipelineConfig>(kProjects / "full/pipelines/research.yml", vars);
  ASSERT_EQ(pl.steps.size(), 3u);
  EXPECT_EQ(pl.steps[1].agent()->task, "Write ${inputs.words} words from these notes:\n${steps.find.output}\n");
  EXPECT_EQ(pl.steps[2].tool()->args.get("path")->scalar_text(), "${steps.draft.output}");
  EXPECT_EQ(pl.output->step, "draft");
  EXPECT_EQ(pl.approval_channel, "desk");
  EXPECT_TRUE(pl.inputs[0].required);
  EXPECT_EQ(pl.inputs[1].type, "integer");
}

TEST(FixtureProjects, UnsetEnvironmentVariableLeavesThePlaceholderAsWritten) {
  ::unsetenv("VELK_FIXTURE_API_KEY");
  // With the variable unset, substitution fails for the whole file and load_project parses the raw
  // text, so the key holds the placeholder itself.
  auto p = load_project(kProjects / "full");
  ASSERT_TRUE(p.llm);
  EXPECT_EQ(p.llm->api_key, "${env.VELK_FIXTURE_API_KEY}");
  // In an agent file the same placeholder fails the load.
  auto r = substitute_templates("name: a\nsystem_prompt: ${env.VELK_FIXTURE_API_KEY}\n", vars_of(p), "agents/a.yml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unresolved template variable `${env.VELK_FIXTURE_API_KEY}` in agents/a.yml");
}

}  // namespace
}  // namespace velk::config
