// Where configuration text names environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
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

// One line of 200,000 placeholders (the scan goes through each byte once,
// not once per placeholder), a character of two bytes in front of them, and
// a placeholder on the next line whose column starts over.
TEST(EnvReferences, AVeryLongLineOfPlaceholders) {
  constexpr std::size_t kCount = 200'000;
  const std::string head = "big: \"\xC3\xA9";
  std::string text = head;
  for (std::size_t i = 0; i < kCount; ++i) text += "${env.A}";
  text += "\"\nnext: ${env.B}\n";
  const auto refs = scan_env_references(text, "project.yml");
  ASSERT_EQ(refs.size(), kCount + 1);
  const EnvReference last_on_line{"A", "project.yml", 1, head.size() + (kCount - 1) * 8 + 1, "big"};
  EXPECT_EQ(refs[kCount - 1], last_on_line);
  EXPECT_EQ(refs[kCount], (EnvReference{"B", "project.yml", 2, 7, "next"}));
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

// A project.yml read as written: which unset variable made a value unreadable.
TEST(EnvReferences, UnsetVariablesExplainAValueReadAsWritten) {
  ::setenv("VELK_T_SET", "1", 1);
  ::unsetenv("VELK_T_UNSET_A");
  ::unsetenv("VELK_T_UNSET_B");
  const std::string text =
      "llm:\n  api_key: ${env.VELK_T_UNSET_A}\n"
      "approvals:\n"
      "  - type: telegram\n    bot_token: '${env.VELK_T_UNSET_B}'\n    chat_id: ${env.VELK_T_SET}\n"
      "  - type: telegram\n    chat_id: ${env.VELK_T_SET}\n"
      "defaults:\n  timeout_secs: 3\n";
  const auto refs = scan_env_references(text, "project.yml");
  const std::string kept = "; project.yml keeps every placeholder as written when one of them does not resolve";
  const std::string unset_a = "environment variable VELK_T_UNSET_A is not set (llm.api_key)";
  const std::string unset_b = "environment variable VELK_T_UNSET_B is not set (approvals[0].bot_token)";
  struct Case {
    const char* place;
    EnvPlace match;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      // The entry's own unset variable, not its set one.
      {"approvals[0]", EnvPlace::Within, unset_b},
      // A value whose variable is set is never blamed: the unset ones are.
      {"approvals[0].chat_id", EnvPlace::Exact, unset_a + "; " + unset_b + kept},
      {"approvals[1]", EnvPlace::Within, unset_a + "; " + unset_b + kept},
      {"llm.api_key", EnvPlace::Exact, unset_a},
      // No placeholder there: another cause.
      {"defaults.timeout_secs", EnvPlace::Exact, std::nullopt},
      {"approvals", EnvPlace::Exact, std::nullopt},
      {"approvals[10]", EnvPlace::Within, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unresolved_env_reason(refs, c.place, c.match), c.reason) << c.place;

  // Every variable set: the file was kept as written for another placeholder.
  ::setenv("VELK_T_UNSET_A", "a", 1);
  ::setenv("VELK_T_UNSET_B", "b", 1);
  EXPECT_EQ(unresolved_env_reason(refs, "approvals[1]", EnvPlace::Within),
            "environment variable VELK_T_SET is set but was not substituted into approvals[1].chat_id: project.yml "
            "keeps every placeholder as written when one of them does not resolve");
  ::unsetenv("VELK_T_UNSET_A");
  ::unsetenv("VELK_T_UNSET_B");
  ::unsetenv("VELK_T_SET");

  // The field of a reported position, as the scan names fields.
  EXPECT_EQ(yaml_field_at(text, text.find("${env.VELK_T_UNSET_A}")), "llm.api_key");
  EXPECT_EQ(yaml_field_at(text, text.find("3\n")), "defaults.timeout_secs");
  EXPECT_EQ(yaml_field_at("a: [b", 3), std::nullopt);
  // Text that is no YAML gives no field: its placeholders are placed by line.
  const auto loose = scan_env_references("a: [${env.VELK_T_UNSET_A}", "p.yml");
  EXPECT_EQ(unresolved_env_reason(loose, "", EnvPlace::Exact),
            "environment variable VELK_T_UNSET_A is not set (line 1)");
}

}  // namespace
}  // namespace velk::config
