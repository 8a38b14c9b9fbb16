// Where configuration text names environment variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/env_refs.hpp"

namespace velk::config {
namespace {

TEST(EnvReferences, EachPlaceholderWithItsPlaceAndField) {
  const std::string text =
      "name: p\n"
      "llm:\n"
      "  api_key: ${env.OPENAI_API_KEY}   # also ${env.AFTER_VALUE}\n"
      "  # ${env.ON_COMMENT_LINE}\n"
      "approvals:\n"
      "  - name: tg\n"
      "    config:\n"
      "      chat_id: \"${ env.CHAT }\"\n"
      "      token: \xC3\xA9${env.TOKEN}\n"
      "prompt: |\n"
      "  # ${env.IN_BLOCK_COMMENT}\n"
      "  use ${env.IN_BLOCK}\r\n"
      "mcp_servers:\n"
      "  - {name: s, env: {K: \"${env.MCP_KEY}\"}}\n"
      "x: ${inputs.q} ${project.name} ${env.}\n";
  const std::vector<EnvReference> expected = {
      {"OPENAI_API_KEY", "project.yml", 3, 12, "llm.api_key"},
      {"AFTER_VALUE", "project.yml", 3, 43, "llm.api_key"},
      {"CHAT", "project.yml", 8, 17, "approvals[0].config.chat_id"},
      {"TOKEN", "project.yml", 9, 16, "approvals[0].config.token"},
      {"IN_BLOCK", "project.yml", 12, 7, "prompt"},
      {"MCP_KEY", "project.yml", 14, 25, "mcp_servers[0].env.K"},
      {"", "project.yml", 15, 32, "x"},
  };
  EXPECT_EQ(scan_env_references(text, "project.yml"), expected);
}

TEST(EnvReferences, TextThatIsNotYamlStillGivesItsNames) {
  const std::vector<EnvReference> expected = {{"X", "a.yml", 1, 5, ""}, {"Y", "a.yml", 2, 1, ""}};
  EXPECT_EQ(scan_env_references("a: [${env.X}\n${env.Y}", "a.yml"), expected);
  EXPECT_TRUE(scan_env_references("", "a.yml").empty());
  EXPECT_TRUE(scan_env_references("k: ${nope} $env.X ${env.X\n", "a.yml").empty());
}

TEST(EnvReferences, PlainVariablesAreNeverSecrets) {
  for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "PWD", "TMPDIR", "TERM", "TZ", "LANG",
                           "LC_ALL", "LC_CTYPE"})
    EXPECT_TRUE(is_plain_environment_name(name)) << name;
  for (const char* name : {"OPENAI_API_KEY", "PATHS", "home", "LANGUAGE", "LC", "XLC_ALL", ""})
    EXPECT_FALSE(is_plain_environment_name(name)) << name;
  std::vector<EnvReference> refs;
  for (const char* name : {"KEY", "HOME", "LC_ALL", "KEY", "TOKEN"}) refs.push_back({name, "p.yml", 1, 1, ""});
  EXPECT_EQ(secret_env_names(refs), (std::set<std::string>{"KEY", "TOKEN"}));
}

}  // namespace
}  // namespace velk::config
