/*
 * Turns an event kind into JSON in two forms, compact text through JsonWriter and an nlohmann
 * value, and looks kinds up by name or tag. Both forms walk the payload with its for_each_field,
 * and overload resolution on the member's type picks the conversion: write_value for text,
 * to_json_value for the value form. A new field type therefore needs an overload in both families.
 * The name, tag and default tables all expand from VELK_EVENT_KINDS, so one index means the same
 * kind in each of them.
 */
#include "events/event_kind.hpp"

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "core/utf8.hpp"

namespace velk::events {

using core::json::JsonWriter;
using core::json::json_write_type_field;

namespace {

constexpr std::string_view kNames[] = {
#define VELK_NAME_(Name, tag) #Name,
    VELK_EVENT_KINDS(VELK_NAME_)
#undef VELK_NAME_
};

constexpr std::string_view kTags[] = {
#define VELK_TAG_(Name, tag) #tag,
    VELK_EVENT_KINDS(VELK_TAG_)
#undef VELK_TAG_
};

static_assert(std::size(kNames) == kKindCount);
// Only the counts are compared here; the order of the variant's alternatives is not checked.
static_assert(std::variant_size_v<EventKind::Variant> == kKindCount);

// The match is exact and case-sensitive, and the result is the position in the list.
std::optional<std::size_t> find_in(std::span<const std::string_view> list, std::string_view s) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].size() == s.size() && list[i] == s) return i;
  return std::nullopt;
}

// ---- Text form of one field value ----

void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
void write_value(JsonWriter& w, bool v) { w.boolean(v); }
void write_value(JsonWriter& w, std::uint64_t v) { w.u64(v); }
void write_value(JsonWriter& w, std::uint32_t v) { w.u64(v); }
void write_value(JsonWriter& w, std::uint16_t v) { w.u64(v); }
void write_value(JsonWriter& w, std::int64_t v) { w.i64(v); }
// Writes the quotes and the id directly into the writer's buffer, so the raw call must come first
// to let the writer do its separator work.
void write_value(JsonWriter& w, const core::Uuid& v) {
  w.raw("");  // places the comma, if any
  auto& out = w.buffer();
  out += '"';
  v.append_to(out);
  out += '"';
}
// A range becomes a two-element array: first 3 and second 7 give [3,7].
void write_value(JsonWriter& w, const SeqRange& v) {
  w.begin_array();
  w.u64(v.first);
  w.u64(v.second);
  w.end_array();
}
void write_value(JsonWriter& w, const StringMap& v) {
  w.begin_object();
  for (const auto& [k, val] : v) {
    w.key(k);
    w.string(val);
  }
  w.end_object();
}
void write_value(JsonWriter& w, const TokenUsage& v) {
  w.begin_object();
  w.key("input_tokens");
  w.u64(v.input_tokens);
  w.key("output_tokens");
  w.u64(v.output_tokens);
  w.end_object();
}
void write_value(JsonWriter& w, const events::Message& v) { v.serialize(w); }
// Overloads for the wrapped types must be declared above this template: lookup from inside it does
// not find ones in this unnamed namespace that come later.
template <class T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    write_value(w, *v);
  else
    w.null();
}

// ---- Value form of one field value ----

nlohmann::json to_json_value(const std::string& v) {
  // nlohmann's dump throws by default on invalid UTF-8, so such text is replaced by a lossy copy
  // here.
  return core::is_valid_utf8(v) ? nlohmann::json(v) : nlohmann::json(core::to_utf8_lossy(v));
}
nlohmann::json to_json_value(bool v) { return v; }
nlohmann::json to_json_value(std::uint64_t v) { return v; }
nlohmann::json to_json_value(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
nlohmann::json to_json_value(std::uint16_t v) { return static_cast<std::uint64_t>(v); }
nlohmann::json to_json_value(std::int64_t v) {
  // Non-negative values are held as unsigned numbers, like every other count.
  if (v >= 0) return static_cast<std::uint64_t>(v);
  // Only negative numbers get here: -5 stays signed, while 5 has already left as unsigned.
  return v;
}
nlohmann::json to_json_value(const core::Uuid& v) { return v.to_string(); }
nlohmann::json to_json_value(const SeqRange& v) { return nlohmann::json::array({v.first, v.second}); }
nlohmann::json to_json_value(const StringMap& v) {
  nlohmann::json o = nlohmann::json::object();
  // Keys get the same UTF-8 treatment as values, since dump checks them too.
  for (const auto& [k, val] : v) o[core::is_valid_utf8(k) ? k : core::to_utf8_lossy(k)] = to_json_value(val);
  return o;
}
nlohmann::json to_json_value(const TokenUsage& v) {
  nlohmann::json o = nlohmann::json::object();
  o["input_tokens"] = static_cast<std::uint64_t>(v.input_tokens);
  o["output_tokens"] = static_cast<std::uint64_t>(v.output_tokens);
  return o;
}
nlohmann::json to_json_value(const events::Message& v) { return v.to_value(); }
template <class T>
nlohmann::json to_json_value(const std::optional<T>& v) {
  return v ? to_json_value(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::size_t> kind_index_from_name(std::string_view name) { return find_in(kNames, name); }
std::optional<std::size_t> kind_index_from_tag(std::string_view tag) { return find_in(kTags, tag); }
std::span<const std::string_view> kind_names() { return kNames; }
std::span<const std::string_view> kind_tags() { return kTags; }

// The table is built once, on the first call, and the caller gets a copy. `index` is not checked
// and must be below kKindCount.
EventKind EventKind::default_of(std::size_t index) {
  static const EventKind kDefaults[] = {
#define VELK_DEFAULT_(Name, tag) EventKind(Name{}),
      VELK_EVENT_KINDS(VELK_DEFAULT_)
#undef VELK_DEFAULT_
  };
  return kDefaults[index];
}

void EventKind::serialize(JsonWriter& w) const {
  w.begin_object();
  json_write_type_field(w, name());
  w.key("data");
  w.begin_object();
  // visit calls the lambda with the concrete payload type, whose for_each_field then passes each
  // field's descriptor and member. A payload without fields leaves "data" as an empty object.
  visit([&](const auto& payload) {
    using P = std::remove_cvref_t<decltype(payload)>;
    P::for_each_field(payload, [&](const FieldDesc& f, const auto& member) {
      w.key(f.name);
      write_value(w, member);
    });
  });
  w.end_object();
  w.end_object();
}

std::string EventKind::to_json() const {
  std::string out;
  JsonWriter w(out);
  serialize(w);
  return out;
}

nlohmann::json payload_to_value(const EventKind& kind) {
  nlohmann::json data = nlohmann::json::object();
  kind.visit([&](const auto& payload) {
    using P = std::remove_cvref_t<decltype(payload)>;
    P::for_each_field(payload, [&](const FieldDesc& f, const auto& member) {
      data[std::string(f.name)] = to_json_value(member);
    });
  });
  return data;
}

// nlohmann::json keeps object keys sorted, so dumping this value puts "data" before "type", unlike
// the text from serialize.
nlohmann::json EventKind::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = std::string(name());
  out["data"] = payload_to_value(*this);
  return out;
}

}  // namespace velk::events
