/*
 * Turns chat messages into JSON text or a JSON value and reads them back from text or from held
 * values. Writing goes from the variant's index to its name, which becomes the single key, and
 * then visits the payload. Reading runs the other way: the key is looked up in a name table, and
 * its position there selects the payload reader. One set of templates serves both inputs, with
 * StreamedSource and HeldSource hiding the difference. The name tables, the index tests and the
 * declared variant order must therefore change together.
 */
#include "events/message.hpp"

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/overloaded.hpp"
#include "core/utf8.hpp"

namespace velk::events {

namespace {

// Strings in the value form are kept valid UTF-8, as in the text form.
nlohmann::json text_value(const std::string& s) {
  // nlohmann::json stores bad bytes without complaint but by default throws when such a value is
  // dumped, so they are replaced here, before the string enters the value.
  return core::is_valid_utf8(s) ? nlohmann::json(s) : nlohmann::json(core::to_utf8_lossy(s));
}

// The keys must match kPartVariants, or read_part will refuse what was written. A new ContentPart
// alternative without a lambda here fails to compile, because std::visit needs a case for each
// one.
void write_part(core::json::JsonWriter& w, const ContentPart& part) {
  w.begin_object();
  std::visit(core::Overloaded{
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

void write_tool_call(core::json::JsonWriter& w, const ToolCallInfo& call) {
  w.begin_object();
  w.key("id");
  w.string(call.id);
  w.key("name");
  w.string(call.name);
  // Written as a JSON string and not as a nested object, so the text survives unparsed, even when
  // it is not valid JSON.
  w.key("arguments");
  w.string(call.arguments);
  w.end_object();
}

}  // namespace

std::string_view Message::variant_name() const {
  // Indexed by the variant's position, so index 3 gives "Assistant". A new alternative in
  // Message::Variant needs its name at the same place here and in kMessageVariants.
  static constexpr std::string_view kNames[] = {"System", "User", "UserMultimodal", "Assistant", "ToolResult"};
  return kNames[value.index()];
}

void Message::serialize(core::json::JsonWriter& w) const {
  w.begin_object();
  w.key(variant_name());
  std::visit(core::Overloaded{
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
                   // Absent content is written as null and the key is kept. Content that is
                   // present but empty is written as "", so the two cases stay distinct.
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
  core::json::JsonWriter w(out);
  serialize(w);
  return out;
}

// Each lambda returns nlohmann::json, as std::visit needs one common return type. Objects sort
// their keys, so the order of assignment does not show: a ToolResult lists content before
// tool_call_id, the reverse of the text form.
nlohmann::json Message::to_value() const {
  nlohmann::json payload = std::visit(
      core::Overloaded{
          [](const System& m) { return text_value(m.text); },
          [](const User& m) { return text_value(m.text); },
          [](const UserMultimodal& m) {
            // A default-constructed json is null, so the explicit array makes an empty parts list
            // come out as [].
            nlohmann::json parts = nlohmann::json::array();
            for (const auto& p : m.parts) {
              nlohmann::json part = nlohmann::json::object();
              if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) {
                part["Text"] = text_value(t->text);
              } else {
                // Relies on ContentPart having just two alternatives; with a third, std::get would
                // throw std::bad_variant_access here.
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
            // nlohmann::json turns a braced list of pairs into an object when the first item of
            // each pair is a string, so each call becomes an object with three members.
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

std::string joined_texts(const Message::UserMultimodal& m) {
  std::string out;
  // A flag is used because testing whether `out` is empty would lose the separator after an empty
  // first text: the parts "" and "a" give "\na". Images add no separator either, so "a", an image
  // and "b" give "a\nb".
  bool first = true;
  for (const auto& part : m.parts) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

std::uint64_t message_chars(std::span<const Message> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    std::visit(core::Overloaded{
                   [&](const Message::System& v) { total += v.text.size(); },
                   [&](const Message::User& v) { total += v.text.size(); },
                   [&](const Message::UserMultimodal& v) {
                     // Adds no separators, so the texts "a" and "b" count 2 here, while
                     // joined_texts makes 3 bytes of them.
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

// ---- Reading ----

namespace {

using core::json::HeldValue;
using core::json::JsonReader;
using core::json::ReadResult;
using core::json::RecordShape;
using core::json::read_record;
using core::json::read_record_held;
using core::json::read_sequence;

// Positions in these tables are the indexes used below. "Assistant" is at 3, which is its case in
// read_message_payload, and in the field tables position i pairs with slot i or with a test such
// as i == 0. Reordering a table without its users would put values into the wrong fields.
constexpr std::string_view kMessageVariants[] = {"System", "User", "UserMultimodal", "Assistant", "ToolResult"};
constexpr std::string_view kPartVariants[] = {"Text", "ImageBase64"};
constexpr std::string_view kMultimodalFields[] = {"parts"};
constexpr std::string_view kAssistantFields[] = {"content", "tool_calls"};
constexpr std::string_view kToolResultFields[] = {"tool_call_id", "content"};
constexpr std::string_view kImageFields[] = {"media_type", "data"};
constexpr std::string_view kToolCallFields[] = {"id", "name", "arguments"};

const std::string kExpectMultimodal = core::expect_struct_variant("Message", "UserMultimodal");
const std::string kExpectAssistant = core::expect_struct_variant("Message", "Assistant");
const std::string kExpectToolResult = core::expect_struct_variant("Message", "ToolResult");
const std::string kExpectImage = core::expect_struct_variant("ContentPart", "ImageBase64");
const std::string kExpectToolCall = core::expect_struct("ToolCallInfo");

constexpr std::string_view kUnitVariant = "unit variant";
constexpr std::string_view kExpectNewtypeVariant = "newtype variant";
constexpr std::string_view kExpectStructVariant = "struct variant";
constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
constexpr std::string_view kExpectStringOrMap = "string or map";

// Index 0 is content in kAssistantFields, so an Assistant may leave out content but gets no such
// leave for tool_calls. The unused pointer is there to fit the callback's signature.
bool content_may_be_absent(std::size_t i, const void*) { return i == 0; }

// The match is exact, including case: "User" gives 1 in kMessageVariants, while "user" gives no
// index.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

// An externally tagged value at the reader's position: {"<Variant>": payload}.
// `is_newtype(i)` says whether variant i holds a plain value (else a record);
// `payload(i)` reads variant i's payload.
template <class IsNewtype, class Payload>
ReadResult<void> read_tagged(JsonReader& r, std::span<const std::string_view> names, IsNewtype&& is_newtype,
                             Payload&& payload) {
  int c = r.peek();
  auto variant = [&]() -> ReadResult<std::size_t> {
    auto name = r.read_string(core::kExpectVariantIdentifier);
    if (!name) return std::unexpected(name.error());
    if (auto i = find_name(names, *name)) return *i;
    return std::unexpected(r.place_here(core::ReadError::unknown_variant(*name, names)));
  };
  if (c == '{') {
    if (auto ok = r.begin_object(); !ok) return ok;
    // The one member's name is the variant name, read under the object
    // syntax rules.
    bool first = true;
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    // No key means an empty object, which names no variant.
    if (!*key) return std::unexpected(r.syntax_error(core::json::kExpectedValue));
    auto i = find_name(names, **key);
    if (!i) return std::unexpected(r.place_here(core::ReadError::unknown_variant(**key, names)));
    if (auto ok = r.colon(); !ok) return ok;
    if (auto ok = payload(*i); !ok) return ok;
    c = r.peek();
    // The payload reader must have consumed its whole value by now. A second member is refused at
    // its comma, as in {"User":"a","System":"b"}, and a text that ends here gets the end-of-object
    // error instead.
    if (c != '}') return std::unexpected(r.syntax_error(c == -1 ? core::json::kEofObject : core::json::kExpectedValue));
    r.end_object();
    return {};
  }
  if (c == '"') {
    // A bare variant name: every variant carries a payload.
    auto i = variant();
    // An unknown name fails as an unknown variant; a known one still fails, for want of a payload.
    // "System" is reported as expecting a newtype variant and "Assistant" as expecting a struct
    // variant.
    if (!i) return std::unexpected(i.error());
    return std::unexpected(r.place_here(core::ReadError::invalid_type(
        kUnitVariant, is_newtype(*i) ? kExpectNewtypeVariant : kExpectStructVariant)));
  }
  return std::unexpected(r.syntax_error(c == -1 ? core::json::kEofValue : core::json::kExpectedValue));
}

ReadResult<void> held_text(const HeldValue& v, std::string& out) {
  auto s = core::json::held_to_string(v, core::kExpectString);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// {"<Variant>": payload} or a bare name, from a held value.
template <class IsNewtype, class Payload>
ReadResult<void> held_tagged(const HeldValue& v, std::span<const std::string_view> names, IsNewtype&& is_newtype,
                             Payload&& payload) {
  // Both pointers borrow from `v`. `value` stays null for a bare name, which is how the check
  // after the lookup tells that there is no payload.
  const HeldValue* value = nullptr;
  const std::string* name = nullptr;
  if (const auto* obj = v.as_object()) {
    // The count is tested before the name, so {} and a two-member object fail alike, even when a
    // member has a known name.
    if (obj->size() != 1)
      return std::unexpected(core::ReadError::invalid_value(core::found_map(), kExpectSingleKeyMap));
    name = &obj->front().first;
    value = &obj->front().second;
  } else if (const auto* s = v.as_string()) {
    name = s;
  } else {
    return std::unexpected(core::ReadError::invalid_type(v.found(), kExpectStringOrMap));
  }
  auto i = find_name(names, *name);
  if (!i) return std::unexpected(core::ReadError::unknown_variant(*name, names));
  if (!value)
    return std::unexpected(
        core::ReadError::invalid_type(kUnitVariant, is_newtype(*i) ? kExpectNewtypeVariant : kExpectStructVariant));
  return payload(*i, *value);
}

template <class ReadItem>
ReadResult<void> held_list(const HeldValue& v, ReadItem&& read_item) {
  const auto* arr = v.as_array();
  if (!arr) return std::unexpected(core::ReadError::invalid_type(v.found(), core::kExpectSequence));
  for (const auto& item : *arr)
    if (auto ok = read_item(item); !ok) return ok;
  return {};
}

// The two sources a message is read from, behind one interface, so that one
// reader serves both: a JSON reader at its position (errors placed) and a
// held value (errors unplaced).
struct StreamedSource {
  // Nested reads share this one reader and its position, which is why the callbacks receive *this.
  // A callback has to read its value completely before the next field or item can follow.
  JsonReader& r;

  ReadResult<void> text(std::string& out) { return read_text(r, out); }
  ReadResult<bool> take_null() { return r.take_null(); }
  // `field(i, source)` reads field i.
  template <class Field>
  ReadResult<void> record(const RecordShape& shape, Field&& field) {
    return read_record(r, shape, [&](std::size_t i) { return field(i, *this); });
  }
  // `item(source)` reads one element.
  template <class Item>
  ReadResult<void> list(Item&& item) {
    return read_sequence(r, [&]() { return item(*this); });
  }
  // `payload(i, source)` reads variant i's payload.
  template <class IsNewtype, class Payload>
  ReadResult<void> tagged(std::span<const std::string_view> names, IsNewtype&& is_newtype, Payload&& payload) {
    return read_tagged(r, names, is_newtype, [&](std::size_t i) { return payload(i, *this); });
  }
};

struct HeldSource {
  const HeldValue& v;

  ReadResult<void> text(std::string& out) { return held_text(v, out); }
  ReadResult<bool> take_null() { return v.is_null(); }
  template <class Field>
  ReadResult<void> record(const RecordShape& shape, Field&& field) {
    return read_record_held(v, shape, [&](std::size_t i, const HeldValue& f) {
      // A named variable is needed because the callbacks take their source as auto&, which cannot
      // bind to a temporary. The new source points at the child value, so nesting needs no
      // position.
      HeldSource inner{f};
      return field(i, inner);
    });
  }
  template <class Item>
  ReadResult<void> list(Item&& item) {
    return held_list(v, [&](const HeldValue& x) {
      HeldSource inner{x};
      return item(inner);
    });
  }
  template <class IsNewtype, class Payload>
  ReadResult<void> tagged(std::span<const std::string_view> names, IsNewtype&& is_newtype, Payload&& payload) {
    return held_tagged(v, names, is_newtype, [&](std::size_t i, const HeldValue& x) {
      HeldSource inner{x};
      return payload(i, inner);
    });
  }
};

// Reads the record of text fields `slots` from `src`.
template <class Source>
ReadResult<void> read_texts(Source& src, const RecordShape& shape, std::span<std::string* const> slots) {
  // `slots` must have an entry for each field of the shape, in the same order. For a tool call, i
  // == 2 is "arguments" and fills &call.arguments, whatever the order of members in the input.
  return src.record(shape, [&](std::size_t i, auto& field) { return field.text(*slots[i]); });
}

template <class Source>
ReadResult<ToolCallInfo> read_tool_call(Source& src) {
  ToolCallInfo call;
  std::string* slots[] = {&call.id, &call.name, &call.arguments};
  if (auto ok = read_texts(src, RecordShape{kToolCallFields, kExpectToolCall, true}, slots); !ok) {
    return std::unexpected(ok.error());
  }
  return call;
}

template <class Source>
ReadResult<ContentPart> read_part(Source& src) {
  ContentPart part;
  auto ok = src.tagged(
      kPartVariants, [](std::size_t i) { return i == 0; },
      [&](std::size_t i, auto& payload) -> ReadResult<void> {
        // Index 0 is "Text" in kPartVariants. Both branches fill a local and assign it to `part`
        // after a successful read.
        if (i == 0) {
          ContentPart::Text t;
          if (auto read = payload.text(t.text); !read) return read;
          part.value = std::move(t);
          return {};
        }
        ContentPart::ImageBase64 img;
        std::string* slots[] = {&img.media_type, &img.data};
        if (auto read = read_texts(payload, RecordShape{kImageFields, kExpectImage, true}, slots); !read) return read;
        part.value = std::move(img);
        return {};
      });
  if (!ok) return std::unexpected(ok.error());
  return part;
}

template <class Source>
ReadResult<void> read_message_payload(Source& src, std::size_t variant, Message& m) {
  // `variant` is a position in kMessageVariants. ToolResult, 4, is handled by default, so a sixth
  // name added without its own case would be read as a ToolResult.
  switch (variant) {
    case 0:
    case 1: {
      std::string text;
      if (auto ok = src.text(text); !ok) return ok;
      if (variant == 0)
        m.value = Message::System{std::move(text)};
      else
        m.value = Message::User{std::move(text)};
      return {};
    }
    case 2: {
      Message::UserMultimodal mm;
      auto ok = src.record(RecordShape{kMultimodalFields, kExpectMultimodal, true}, [&](std::size_t, auto& parts) {
        // Should the field be delivered more than once, the later list replaces the earlier one
        // instead of being appended to it.
        mm.parts.clear();
        return parts.list([&](auto& item) -> ReadResult<void> {
          auto p = read_part(item);
          if (!p) return std::unexpected(p.error());
          mm.parts.push_back(std::move(*p));
          return {};
        });
      });
      if (!ok) return ok;
      m.value = std::move(mm);
      return {};
    }
    case 3: {
      Message::Assistant a;
      RecordShape shape{kAssistantFields, kExpectAssistant, true, &content_may_be_absent};
      auto ok = src.record(shape, [&](std::size_t i, auto& field) -> ReadResult<void> {
        if (i == 0) {
          // null leaves a.content unset, while "" sets it to an empty string. When take_null
          // reports false, the value must still be unread, since field.text reads it next.
          auto null = field.take_null();
          if (!null) return std::unexpected(null.error());
          if (*null) return {};
          std::string text;
          if (auto read = field.text(text); !read) return read;
          a.content = std::move(text);
          return {};
        }
        a.tool_calls.clear();
        return field.list([&](auto& item) -> ReadResult<void> {
          auto call = read_tool_call(item);
          if (!call) return std::unexpected(call.error());
          a.tool_calls.push_back(std::move(*call));
          return {};
        });
      });
      if (!ok) return ok;
      m.value = std::move(a);
      return {};
    }
    default: {
      Message::ToolResult t;
      std::string* slots[] = {&t.tool_call_id, &t.content};
      if (auto ok = read_texts(src, RecordShape{kToolResultFields, kExpectToolResult, true}, slots); !ok) return ok;
      m.value = std::move(t);
      return {};
    }
  }
}

// Must agree with the cases of read_message_payload that read plain text. It affects the wording
// of the error for a bare variant name, not how a payload is read.
bool message_is_newtype(std::size_t i) { return i <= 1; }

template <class Source>
std::expected<Message, core::ReadError> read_message(Source&& src) {
  Message m;
  auto ok = src.tagged(kMessageVariants, message_is_newtype,
                       [&](std::size_t i, auto& payload) { return read_message_payload(payload, i, m); });
  // `m` starts as System("") and is handed out only after the whole tagged value was read, so a
  // failure does not expose that default.
  if (!ok) return std::unexpected(ok.error());
  return m;
}
}  // namespace

std::expected<Message, core::ReadError> Message::deserialize(core::json::JsonReader& r) {
  return read_message(StreamedSource{r});
}

std::expected<Message, core::ReadError> Message::from_value(const core::json::HeldValue& v) {
  return read_message(HeldSource{v});
}

std::expected<Message, core::ReadError> Message::from_json(std::string_view text) {
  core::json::JsonReader r(text);
  if (auto ok = r.expect_value_start(); !ok) return std::unexpected(ok.error());
  auto m = deserialize(r);
  if (!m) return m;
  // deserialize stops after the message's closing brace, so without this call {"User":"a"} x would
  // be accepted.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return m;
}

}  // namespace velk::events

