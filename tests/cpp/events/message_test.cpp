/*
 * Checks the JSON form of messages in both directions, and the count of their text bytes. Reading
 * has two routes, straight from the text or from a value that was held first, and read_both sends
 * each text down both and compares the outcomes. It returns the direct route's result, so the
 * expected errors in the tables carry a line and column. The few wordings that differ on the held
 * route are checked apart. The last test reaches both routes through an event, where the order of
 * "type" and "data" decides which one is taken.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/message.hpp"

using velk::events::ContentPart;
using velk::events::Message;
using velk::events::message_chars;
using velk::events::ToolCallInfo;

TEST(Message, TextFormOfEveryVariant) {
  struct Case { Message m; std::string json; };
  // Near neighbours are kept apart on purpose: absent content is written as null while empty
  // content is "", and empty lists of parts or calls are still written as [].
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
    // This is a byte comparison, so member order counts: a tool call is written as id, name,
    // arguments.
    EXPECT_EQ(c.m.to_json(), c.json);
    // The value form holds the same members and values.
    EXPECT_EQ(c.m.to_value(), nlohmann::json::parse(c.json));
  }
  // The comparison of values above ignores member order, so the dump is checked once on its own.
  // The value form sorts its keys, which puts arguments before id and name, unlike to_json.
  EXPECT_EQ(Message::assistant("x", {{"i", "n", "a"}}).to_value().dump(),
            R"({"Assistant":{"content":"x","tool_calls":[{"arguments":"a","id":"i","name":"n"}]}})");
}

TEST(Message, CharsCountsUtf8BytesOfTextOnly) {
  EXPECT_EQ(message_chars({}), 0u);
  // A message with no content but with a call counts as zero: the id, name and arguments of a call
  // are not text.
  const Message only_calls = Message::assistant(std::nullopt, {{"id", "name", "{\"long\":\"args\"}"}});
  // The braces pass a pointer and a count, which presents the one message as a list of length one.
  EXPECT_EQ(message_chars({&only_calls, 1}), 0u);
  // The escape \xa9 ends before the "l" because that is not a hex digit, so the literal needs no
  // split.
  const Message five = Message::user("h\xc3\xa9llo");  // five characters, six bytes
  EXPECT_EQ(message_chars({&five, 1}), 6u);
  const std::vector<Message> list = {
      Message::system("abc"),
      Message::user_multimodal({ContentPart::text("de"), ContentPart::image_base64("image/png", "AAAA")}),
      Message::assistant("fgh", {{"x", "y", "z"}}),
      Message::tool_result("call-id", "ij"),
  };
  // In order: "abc", "de" without the image's type or data, "fgh" without the call, and "ij"
  // without the call id, 10 bytes in total.
  EXPECT_EQ(message_chars(list), 3u + 2u + 3u + 2u);
}

#include "core/json/reader.hpp"
#include "events/event_kind.hpp"

namespace {

// Reads `text` through both entry points: straight from the text, and from
// a held value. Both must agree on success and on the message read.
std::expected<Message, std::string> read_both(const std::string& text) {
  auto direct = Message::from_json(text);
  velk::core::json::JsonReader r(text);
  // The held route needs the text to be a complete JSON value, even when it is no valid message,
  // because the value is used right below. Texts that are broken as JSON are given to from_json
  // directly instead.
  auto held = r.read_held();
  EXPECT_TRUE(held.has_value()) << text;
  auto from_held = Message::from_value(*held);
  EXPECT_EQ(direct.has_value(), from_held.has_value()) << text;
  if (direct && from_held) {
    EXPECT_EQ(*direct, *from_held) << text;
  }
  // Only the error of the direct route is returned; the wording of the held route may differ and
  // is not compared here.
  if (!direct) return std::unexpected(direct.error().display());
  return *direct;
}

}  // namespace

TEST(MessageRead, WrittenMessagesReadBackOnBothPaths) {
  const Message messages[] = {
      Message::system("be brief"),
      Message::user("a \"q\"\n\xc3\xa9"),
      Message::user_multimodal({}),
      Message::user_multimodal({ContentPart::text("look"), ContentPart::image_base64("image/png", "iVBO")}),
      Message::assistant(std::nullopt),
      Message::assistant("", {{"c1", "f", R"({"a":1})"}, {"c2", "g", ""}}),
      Message::tool_result("c1", "out"),
  };
  for (const auto& m : messages) {
    auto back = read_both(m.to_json());
    // This must be an ASSERT, since the next line uses the message. The text after it is built
    // only on failure, so error() is read only when there is an error.
    ASSERT_TRUE(back.has_value()) << m.to_json() << ": " << back.error();
    EXPECT_EQ(*back, m);
  }
}

TEST(MessageRead, AcceptedShapes) {
  struct Case { std::string in; Message want; };
  // The cases show what a reader tolerates: a missing content counts as null, a struct may be an
  // array of its fields in order, members may come in any order, and unknown members such as "x"
  // or "extra" are skipped whatever they hold. A missing tool_calls is not tolerated, as the
  // refused cases show.
  const Case cases[] = {
      {R"({"Assistant":{"tool_calls":[]}})", Message::assistant(std::nullopt)},
      {R"({"Assistant":{"content":null,"tool_calls":[["i","n","{}"]]}})", Message::assistant(std::nullopt, {{"i", "n", "{}"}})},
      {R"({"Assistant":["hi",[{"arguments":"a","name":"n","id":"i","x":1}]]})", Message::assistant("hi", {{"i", "n", "a"}})},
      {R"({"ToolResult":["c1","out"]})", Message::tool_result("c1", "out")},
      {R"({"ToolResult":{"content":"out","tool_call_id":"c1","extra":[1,{"a":null}]}})", Message::tool_result("c1", "out")},
      {R"( { "UserMultimodal" : [ [ {"ImageBase64":["image/gif","R0lG"]} ] ] } )",
       Message::user_multimodal({ContentPart::image_base64("image/gif", "R0lG")})},
  };
  for (const auto& c : cases) {
    auto m = read_both(c.in);
    ASSERT_TRUE(m.has_value()) << c.in << ": " << m.error();
    EXPECT_EQ(*m, c.want) << c.in;
  }
}

TEST(MessageRead, RefusedShapes) {
  struct Case { std::string in, direct; };
  // Columns count from 1 and point to where reading stopped. In {"User":5} the 5 is the ninth
  // character, hence column 9; for an unknown variant it is the closing quote of the name, hence 9
  // for {"system".
  const Case cases[] = {
      {R"({"system":"x"})",
       "unknown variant `system`, expected one of `System`, `User`, `UserMultimodal`, `Assistant`, `ToolResult` at line 1 column 9"},
      {R"({"System":"a","User":"b"})", "expected value at line 1 column 14"},
      {R"("System")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"("Assistant")", "invalid type: unit variant, expected struct variant at line 1 column 11"},
      {R"({"Assistant":{"content":"hi"}})", "missing field `tool_calls` at line 1 column 29"},
      {R"({"ToolResult":["c1"]})", "invalid length 1, expected struct variant Message::ToolResult with 2 elements at line 1 column 20"},
      {R"({"ToolResult":["c1","x","y"]})", "trailing characters at line 1 column 25"},
      {R"({"ToolResult":{"tool_call_id":"a","tool_call_id":"b","content":""}})", "duplicate field `tool_call_id` at line 1 column 48"},
      {R"({"User":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"Assistant":5})", "invalid type: integer `5`, expected struct variant Message::Assistant at line 1 column 14"},
      {R"({"UserMultimodal":{"parts":[{"Text":"a","Image":1}]}})", "expected value at line 1 column 40"},
      {R"({"UserMultimodal":{"parts":[{"text":"a"}]}})",
       "unknown variant `text`, expected `Text` or `ImageBase64` at line 1 column 35"},
      {R"({"UserMultimodal":{"parts":{}}})", "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"Assistant":{"content":"","tool_calls":[{"id":"i","name":"n"}]}})", "missing field `arguments` at line 1 column 62"},
      {R"({})", "expected value at line 1 column 2"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"([])", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto m = read_both(c.in);
    // The agreement check inside read_both means that each of these texts must be refused by the
    // held route too.
    ASSERT_FALSE(m.has_value()) << c.in;
    EXPECT_EQ(m.error(), c.direct) << c.in;
  }

  // Messages that differ on the held path.
  auto held = [](const std::string& text) {
    velk::core::json::JsonReader r(text);
    auto v = r.read_held();
    auto m = Message::from_value(*v);
    // A text that is wrongly accepted yields this marker, so the comparison fails with a readable
    // difference.
    return m ? std::string("(read fine)") : m.error().display();
  };
  // The held route sees the whole map before choosing a variant, so two keys and no key give the
  // same message. The direct route only notices the second key at the comma, column 14.
  EXPECT_EQ(held(R"({"System":"a","User":"b"})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(held(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(held(R"(5)"), "invalid type: integer `5`, expected string or map");
  // The length of a held array is known up front, so the error names it, where the direct route
  // meets the third element as trailing characters.
  EXPECT_EQ(held(R"({"ToolResult":["c1","x","y"]})"), "invalid length 3, expected 2 elements in sequence");
  // Everywhere else the two paths agree.
  EXPECT_EQ(held(R"({"Assistant":5})"), "invalid type: integer `5`, expected struct variant Message::Assistant");
  // Errors from a held value have no line and column, because the value no longer knows its place
  // in the text.
  EXPECT_EQ(held(R"({"UserMultimodal":{"parts":[{"ImageBase64":"x"}]}})"),
            "invalid type: string \"x\", expected struct variant ContentPart::ImageBase64");
  // The variant name is an object key.
  EXPECT_EQ(Message::from_json(R"({5:"x"})").error().display(), "key must be a string at line 1 column 2");
  EXPECT_EQ(Message::from_json(R"( {)").error().display(), "EOF while parsing an object at line 1 column 2");
  // A complete message is not enough: the stray brace at column 16, after the space, is refused.
  EXPECT_EQ(Message::from_json(R"({"System":"x"} {)").error().display(), "trailing characters at line 1 column 16");
}

TEST(MessageRead, InsideEventsOnBothPaths) {
  using velk::events::EventKind;
  // With "type" first the data can be read straight from the text, so the column is that of the
  // bad variant name, 57.
  const std::string direct = R"({"type":"UserMessageReceived","data":{"content":{"system":"x"},"connector":"c"}})";
  // With "data" first the kind is not yet known and the data has to be held. The error then has
  // the held wording, and the event reader adds the position of the end of the text, column 91.
  const std::string held = R"({"data":{"content":{"System":"x","User":"y"},"connector":"c"},"type":"UserMessageReceived"})";
  EXPECT_EQ(EventKind::from_json(direct).error().display(),
            "unknown variant `system`, expected one of `System`, `User`, `UserMultimodal`, `Assistant`, `ToolResult` at line 1 column 57");
  EXPECT_EQ(EventKind::from_json(held).error().display(),
            "invalid value: map, expected map with a single key at line 1 column 91");
  // The held order is also checked with a valid message, so that it is not only known to fail
  // well.
  auto ok = EventKind::from_json(R"({"data":{"connector":"c","content":{"User":"hi"}},"type":"UserMessageReceived"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, EventKind(velk::events::UserMessageReceived{Message::user("hi"), "c"}));
}
