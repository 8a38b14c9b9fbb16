/*
 * Checks the two JSON forms of a chat message and the number of text bytes that message_chars
 * counts. The text from to_json is compared as a string, so member order and null handling count,
 * and the value from to_value must hold the same data. The last test covers which parts of a
 * message add to the count.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/message.hpp"

using velk::llm::ContentPart;
using velk::llm::Message;
using velk::llm::message_chars;
using velk::llm::ToolCallInfo;

TEST(Message, TextFormOfEveryVariant) {
  struct Case { Message m; std::string json; };
  const Case cases[] = {
      {Message::system("be brief"), R"({"System":"be brief"})"},
      {Message::user("a \"q\"\n"), R"({"User":"a \"q\"\n"})"},
      {Message::user_multimodal({}), R"({"UserMultimodal":{"parts":[]}})"},
      {Message::user_multimodal({ContentPart::text("look"), ContentPart::image_base64("image/png", "iVBO")}),
       R"({"UserMultimodal":{"parts":[{"Text":"look"},{"ImageBase64":{"media_type":"image/png","data":"iVBO"}}]}})"},
      {Message::assistant(std::nullopt), R"({"Assistant":{"content":null,"tool_calls":[]}})"},
      {Message::assistant("", {{"c1", "f", R"({"a":1})"}, {"c2", "g", ""}}),
       R"({"Assistant":{"content":"","tool_calls":[{"id":"c1","name":"f","arguments":"{\"a\":1}"},)"
       R"({"id":"c2","name":"g","arguments":""}]}})"},
      {Message::tool_result("c1", "out"), R"({"ToolResult":{"tool_call_id":"c1","content":"out"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.to_json(), c.json);
    // The value form holds the same members and values.
    EXPECT_EQ(c.m.to_value(), nlohmann::json::parse(c.json));
  }
  // The value form sorts members by name, so arguments comes before id and name, while the text
  // form above keeps id, name, arguments.
  EXPECT_EQ(Message::assistant("x", {{"i", "n", "a"}}).to_value().dump(),
            R"({"Assistant":{"content":"x","tool_calls":[{"arguments":"a","id":"i","name":"n"}]}})");
}

TEST(Message, CharsCountsUtf8BytesOfTextOnly) {
  EXPECT_EQ(message_chars({}), 0u);
  // Absent content and the call's id, name and arguments add nothing, so this message counts 0.
  const Message only_calls = Message::assistant(std::nullopt, {{"id", "name", "{\"long\":\"args\"}"}});
  EXPECT_EQ(message_chars({&only_calls, 1}), 0u);
  const Message five = Message::user("h\xc3\xa9llo");  // five characters, six bytes
  EXPECT_EQ(message_chars({&five, 1}), 6u);
  const std::vector<Message> list = {
      Message::system("abc"),
      Message::user_multimodal({ContentPart::text("de"), ContentPart::image_base64("image/png", "AAAA")}),
      Message::assistant("fgh", {{"x", "y", "z"}}),
      Message::tool_result("call-id", "ij"),
  };
  // 3 for "abc", 2 for "de", 3 for "fgh" and 2 for "ij" make 10; the image data, the tool call and
  // the tool_call_id are left out.
  EXPECT_EQ(message_chars(list), 3u + 2u + 3u + 2u);
}
