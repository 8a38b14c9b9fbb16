// The JSON Schema documents: byte-equal to the reviewed copies in
// tests/fixtures/schemas, and structurally sound.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/schema.hpp"

namespace velk::config {
namespace {

// Compares each generated schema with a stored JSON file, then checks its structure and a few
// default values. golden loads the stored text as raw bytes, and a file that cannot be opened
// yields an empty string, so the comparison fails. walk visits every nested value so that
// references can be gathered at any depth.
std::string golden(std::string_view kind) {
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/fixtures/schemas/" + std::string(kind) + ".json",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConfigSchema, DocumentsMatchTheReviewedCopies) {
  for (auto kind : kConfigKindNames) {
    auto doc = schema_json(kind);
    ASSERT_TRUE(doc) << kind;
    // The stored copies use two-space indentation and end in a newline, which dump does not add.
    EXPECT_EQ(doc->dump(2) + "\n", golden(kind)) << kind;
    // Built afresh each time, with nothing left to chance in the order.
    EXPECT_EQ(doc->dump(), schema_json(kind)->dump()) << kind;
  }
  EXPECT_FALSE(schema_json("Project"));
  EXPECT_FALSE(schema_json("schema"));
}

// Walks every object of a document.
void walk(const nlohmann::json& j, const std::function<void(const nlohmann::json&)>& f) {
  f(j);
  if (j.is_object() || j.is_array()) {
    for (const auto& sub : j) walk(sub, f);
  }
}

TEST(ConfigSchema, ReferencesStandAloneAndEveryDefinitionIsUsed) {
  for (auto kind : kConfigKindNames) {
    auto doc = *schema_json(kind);
    std::set<std::string> referenced;
    walk(doc, [&](const nlohmann::json& j) {
      if (!j.is_object() || !j.contains("$ref")) return;
      // Draft-07 ignores keywords placed beside `$ref`, so a reference must be alone in its
      // object.
      EXPECT_EQ(j.size(), 1u) << kind << ": " << j.dump();
      referenced.insert(j["$ref"].get<std::string>());
    });
    std::set<std::string> defined;
    const auto defs = doc.value("definitions", nlohmann::json::object());
    for (const auto& [name, def] : defs.items()) {
      defined.insert("#/definitions/" + name);
      EXPECT_FALSE(def.contains("$schema") || def.contains("title")) << name;
    }
    // Equal sets catch both mistakes at once: a reference with no definition and a definition
    // nobody refers to.
    EXPECT_EQ(referenced, defined) << kind;
    EXPECT_EQ(doc["$schema"], "http://json-schema.org/draft-07/schema#");
  }
}

TEST(ConfigSchema, DefaultsAreTheReadersDefaults) {
  auto project = *schema_json("project");
  EXPECT_EQ(project["properties"]["contracts"]["default"].dump(),
            R"({"file_write":{"allowed_dirs":[],"deny_patterns":[]},)"
            R"("rate_limit":{"shell_commands_per_minute":0,"web_requests_per_minute":0}})");
  EXPECT_EQ(project["definitions"]["LangfuseConfig"]["properties"]["base_url"]["default"],
            "https://cloud.langfuse.com");
  auto agent = *schema_json("agent");
  // An optional record accepts null as well as the definition, and its default is null.
  EXPECT_EQ(agent["properties"]["policy"].dump(),
            R"({"anyOf":[{"$ref":"#/definitions/PolicyConfig"},{"type":"null"}],"default":null})");
}

}  // namespace
}  // namespace velk::config
