/*
 * Turns a chat message into JSON in two forms and measures the text of a conversation. `serialize`
 * streams the text form through a JsonWriter, and `to_json` collects it in a string; `to_value`
 * builds the same structure as an nlohmann value. Both forms wrap the payload in an object whose
 * one key is the variant name, such as {"User": "hi"}, so a change of shape must be made in both.
 */
#include "llm/message.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "events/json_write.hpp"

namespace velk::llm {

namespace {

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// the one for the alternative held; an alternative without a matching lambda fails to compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Strings in the value form are kept valid UTF-8, as in the text form.
nlohmann::json text_value(const std::string& s) {
  // nlohmann throws when it dumps a string that is not valid UTF-8, so bad bytes are replaced
  // before the value is built.
  return core::is_valid_utf8(s) ? nlohmann::json(s) : nlohmann::json(core::to_utf8_lossy(s));
}

// A part is an object with one key for its kind: {"Text": "hi"}, or {"ImageBase64": {...}} with
// the media type and the data inside. to_value builds the same shape by hand.
void write_part(events::JsonWriter& w, const ContentPart& part) {
  w.begin_object();
  std::visit(Overloaded{
                 [&](const ContentPart::Text& t) {
                   w.key("Text");
                   w.string(t.text);
                 },
                 [&](const ContentPart::ImageBase64& img) {
                   w.key("ImageBase64");
                   w.begin_object();
                   w.key("media_type");
                   w.string(img.media_type);
                   w.key("data");
                   w.string(img.data);
                   w.end_object();
                 },
             },
             part.value);
  w.end_object();
}

void write_tool_call(events::JsonWriter& w, const ToolCallInfo& call) {
  w.begin_object();
  w.key("id");
  w.string(call.id);
  w.key("name");
  w.string(call.name);
  w.key("arguments");
  w.string(call.arguments);
  w.end_object();
}

}  // namespace

std::string_view Message::variant_name() const {
  // Indexed by the position of the alternative in `value`, so the names must stand in the order of
  // the variant's alternatives; they are also the keys in the JSON.
  static constexpr std::string_view kNames[] = {"System", "User", "UserMultimodal", "Assistant", "ToolResult"};
  return kNames[value.index()];
}

void Message::serialize(events::JsonWriter& w) const {
  w.begin_object();
  w.key(variant_name());
  std::visit(Overloaded{
                 [&](const System& m) { w.string(m.text); },
                 [&](const User& m) { w.string(m.text); },
                 [&](const UserMultimodal& m) {
                   w.begin_object();
                   w.key("parts");
                   w.begin_array();
                   for (const auto& p : m.parts) write_part(w, p);
                   w.end_array();
                   w.end_object();
                 },
                 [&](const Assistant& m) {
                   w.begin_object();
                   w.key("content");
                   // Absent content is written as null and an empty call list as [], so both keys
                   // are present in each assistant message.
                   if (m.content)
                     w.string(*m.content);
                   else
                     w.null();
                   w.key("tool_calls");
                   w.begin_array();
                   for (const auto& c : m.tool_calls) write_tool_call(w, c);
                   w.end_array();
                   w.end_object();
                 },
                 [&](const ToolResult& m) {
                   w.begin_object();
                   w.key("tool_call_id");
                   w.string(m.tool_call_id);
                   w.key("content");
                   w.string(m.content);
                   w.end_object();
                 },
             },
             value);
  w.end_object();
}

std::string Message::to_json() const {
  std::string out;
  events::JsonWriter w(out);
  serialize(w);
  return out;
}

nlohmann::json Message::to_value() const {
  nlohmann::json payload = std::visit(
      Overloaded{
          [](const System& m) { return text_value(m.text); },
          [](const User& m) { return text_value(m.text); },
          [](const UserMultimodal& m) {
            nlohmann::json parts = nlohmann::json::array();
            for (const auto& p : m.parts) {
              nlohmann::json part = nlohmann::json::object();
              // Unlike the visit in write_part, this takes whatever is not text for an image; a
              // third kind of part would compile and then throw from std::get.
              if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) {
                part["Text"] = text_value(t->text);
              } else {
                const auto& img = std::get<ContentPart::ImageBase64>(p.value);
                part["ImageBase64"] = {{"media_type", text_value(img.media_type)},
                                       {"data", text_value(img.data)}};
              }
              parts.push_back(std::move(part));
            }
            nlohmann::json o = nlohmann::json::object();
            o["parts"] = std::move(parts);
            return o;
          },
          [](const Assistant& m) {
            nlohmann::json calls = nlohmann::json::array();
            // Each braced list of key and value pairs becomes one object appended to the array.
            // nlohmann sorts object keys by default, so a dump gives arguments, id, name while the
            // text form writes id, name, arguments.
            for (const auto& c : m.tool_calls)
              calls.push_back({{"id", text_value(c.id)},
                               {"name", text_value(c.name)},
                               {"arguments", text_value(c.arguments)}});
            nlohmann::json o = nlohmann::json::object();
            o["content"] = m.content ? text_value(*m.content) : nlohmann::json(nullptr);
            o["tool_calls"] = std::move(calls);
            return o;
          },
          [](const ToolResult& m) {
            nlohmann::json o = nlohmann::json::object();
            o["tool_call_id"] = text_value(m.tool_call_id);
            o["content"] = text_value(m.content);
            return o;
          },
      },
      value);
  nlohmann::json out = nlohmann::json::object();
  out[std::string(variant_name())] = std::move(payload);
  return out;
}

// Adds up text sizes in bytes, not characters: "é" counts as 2 in UTF-8. Image data, tool call
// names and arguments, and ids add nothing, so an assistant message with calls but no content
// counts 0.
std::uint64_t message_chars(std::span<const Message> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    std::visit(Overloaded{
                   [&](const Message::System& v) { total += v.text.size(); },
                   [&](const Message::User& v) { total += v.text.size(); },
                   [&](const Message::UserMultimodal& v) {
                     for (const auto& p : v.parts)
                       if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) total += t->text.size();
                   },
                   [&](const Message::Assistant& v) {
                     if (v.content) total += v.content->size();
                   },
                   [&](const Message::ToolResult& v) { total += v.content.size(); },
               },
               m.value);
  }
  return total;
}

}  // namespace velk::llm
