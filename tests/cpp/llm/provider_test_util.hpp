// Shared pieces of the provider tests: a stand-in endpoint with proxies
// cleared, and the messages the request tables are built from.
#pragma once

#include <gtest/gtest.h>

#include "../support/stand_in_server.hpp"
#include "llm/provider.hpp"

namespace velk::llm::testing {

inline constexpr const char* kUrlSecret = "tok-URLSECRET";
inline constexpr const char* kKeySecret = "sk-KEYSECRET";

class ProviderTest : public ::testing::Test {
 protected:
  std::string base_url() const { return server_.base_url() + "/v1"; }

  // Looks for the tails of kUrlSecret and kKeySecret, so a leak is found even when the text before
  // the dash was cut off.
  void expect_no_secrets(const std::string& text) const {
    EXPECT_EQ(text.find("URLSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("KEYSECRET"), std::string::npos) << text;
  }

  // Declared before server_, so it is set up before the server and undone after it.
  velk::testing::ProxyEnvGuard proxies_;
  velk::testing::StandInServer server_;
};

inline ToolDefinition read_file_tool() {
  // nlohmann sorts members by name, so request bodies show properties, required, type rather than
  // the order written here.
  return ToolDefinition{
      "read_file", "Read a file",
      nlohmann::json::parse(R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})")};
}

// Puts one image between neighbouring texts: "a" and "b" give text, image, text, and an empty list
// gives no parts.
inline events::Message image_part_message(std::vector<std::string> texts_around_image) {
  std::vector<events::ContentPart> parts;
  for (std::size_t i = 0; i < texts_around_image.size(); ++i) {
    if (i > 0) parts.push_back(events::ContentPart::image_base64("image/png", "iVBORw0KGgo="));
    parts.push_back(events::ContentPart::text(texts_around_image[i]));
  }
  return events::Message::user_multimodal(std::move(parts));
}

}  // namespace velk::llm::testing
