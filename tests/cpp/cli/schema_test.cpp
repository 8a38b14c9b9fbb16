/*
 * Runs `velk schema` and compares what it prints with the documents that config::schema_json
 * returns, both parsed and as text. The textual checks cover what a parsed comparison cannot see,
 * such as indentation and how a number is written.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_test_util.hpp"
#include "config/schema.hpp"

namespace velk::cli {
namespace {

using testing::run_cli;

TEST(CliSchema, AllPrintsTheGeneratedDocuments) {
  // Passes a kind together with --all; the flag wins and all four documents are printed.
  auto r = run_cli({"velk", "schema", "agent", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto printed = nlohmann::json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : printed.items()) keys.push_back(k);
  // The parser's object type iterates its keys in sorted order, so this proves which keys exist,
  // not the order in which they were printed.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "pipeline", "project", "tool"}));
  for (std::string_view kind : config::kConfigKindNames)
    EXPECT_EQ(printed.at(std::string(kind)), *config::schema_json(kind)) << kind;
  // Pretty form: two blanks a level, ": " after keys, one final line break.
  EXPECT_TRUE(r.out.starts_with("{\n  \"agent\": {\n    \"$schema\": ")) << r.out.substr(0, 80);
  EXPECT_TRUE(r.out.ends_with("}\n}\n"));
}

TEST(CliSchema, OneKind) {
  auto tool = run_cli({"velk", "schema", "tool"});
  ASSERT_EQ(tool.status, 0) << tool.err;
  EXPECT_EQ(tool.out, config::schema_json("tool")->dump(2) + "\n");
  auto doc = nlohmann::json::parse(tool.out);
  EXPECT_EQ(doc.at("required"), nlohmann::json({"description", "implementation", "name", "parameters"}));

  auto agent = run_cli({"velk", "schema", "agent"});
  ASSERT_EQ(agent.status, 0) << agent.err;
  auto a = nlohmann::json::parse(agent.out);
  EXPECT_EQ(a.at("title"), "AgentConfig");
  EXPECT_EQ(a.at("properties").at("tools").at("default"), nlohmann::json::array());
  EXPECT_TRUE(a.at("properties").at("policy").at("default").is_null());
  auto mi = a.at("properties").at("max_iterations"), ts = a.at("properties").at("timeout_secs");
  EXPECT_EQ(mi.at("format"), "uint");
  EXPECT_EQ(ts.at("format"), "uint64");
  // Both are copies, so erasing the differing format leaves the document alone and lets one
  // comparison cover everything else.
  mi.erase("format");
  ts.erase("format");
  EXPECT_EQ(mi, ts);
  // Searches the text because parsed JSON numbers compare equal as 0 and 0.0.
  EXPECT_NE(agent.out.find("\"minimum\": 0.0"), std::string::npos);
}

TEST(CliSchema, Errors) {
  auto none = run_cli({"velk", "schema"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: specify a config kind (project, agent, pipeline, tool), or use --all\n");
  // Kinds are matched with their case, so "Agent" is refused.
  auto bad = run_cli({"velk", "schema", "Agent"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: unknown config kind 'Agent'; expected one of: project, agent, pipeline, tool\n");
}

}  // namespace
}  // namespace velk::cli
