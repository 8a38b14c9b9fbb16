// Reading events, kinds and token counts from JSON text and held values.
#include <array>
#include <limits>

#include "core/json/reader.hpp"
#include "events/event.hpp"
#include "events/kind_held.hpp"
#include "events/message.hpp"

namespace velk::events {

using core::json::ReadResult;
using core::json::JsonReader;
using core::json::RecordShape;
using core::json::read_record;
using core::json::read_record_held;
using core::json::expect_elements_in_sequence;
using core::json::HeldValue;
using core::json::held_to_string;
using core::json::held_to_bool;
using core::json::held_to_unsigned;
using core::json::held_to_i64;
using core::json::held_to_uuid;
using core::json::kEofValue;
using core::json::kEofObject;
using core::json::kExpectedValue;

namespace {

// Goes into the expectation texts of both the tagged wrapper (kExpectKind) and the single payload
// structs (PayloadShape::expect), so one change here alters the wording of both kinds of error.
constexpr std::string_view kEventEnum = "EventKind";
const std::string kExpectKind = core::expect_adjacently_tagged(kEventEnum);
// The order matters: the readers store field 0 in input_tokens and the other in output_tokens, and
// field_from_name returns these same positions.
constexpr std::string_view kTokenUsageFields[] = {"input_tokens", "output_tokens"};
const std::string kExpectTokenUsage = core::expect_struct("TokenUsage");

// Usize and U64 fields are both held as std::uint64_t, so overload resolution can't tell them
// apart. The type class is passed along just so that the error names the right one; the accepted
// range is the same.
std::string_view uint_phrase(FieldType t) { return t == FieldType::Usize ? core::kExpectUsize : core::kExpectU64; }

// Shared by the text reader and TokenUsage::from_held, so both forms go by the same member names
// and the same expectation text.
RecordShape token_usage_shape() { return RecordShape{kTokenUsageFields, kExpectTokenUsage, true}; }

ReadResult<TokenUsage> token_usage_from_json(JsonReader& r) {
  TokenUsage u;
  auto ok = read_record(r, token_usage_shape(), [&](std::size_t i) -> ReadResult<void> {
    // The limit passed here is what makes the narrowing cast below lossless. Without it,
    // 4294967296 would be stored as 0.
    auto n = r.read_unsigned(core::kExpectU32, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(n.error());
    (i == 0 ? u.input_tokens : u.output_tokens) = static_cast<std::uint32_t>(*n);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return u;
}

// ---- Field values read straight from the text ----

ReadResult<void> read_field(JsonReader& r, FieldType, std::string& out) {
  // The type class is ignored because Text and TextOrEmpty values are read alike. They differ only
  // in field_may_be_absent, which lets a TextOrEmpty member be left out.
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType, bool& out) {
  auto b = r.read_bool();
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType t, std::uint64_t& out) {
  auto n = r.read_unsigned(uint_phrase(t), std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::unexpected(n.error());
  out = *n;
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType, std::uint32_t& out) {
  auto n = r.read_unsigned(core::kExpectU32, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(n.error());
  out = static_cast<std::uint32_t>(*n);
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType, std::uint16_t& out) {
  // The 16-bit limit has to be applied before the cast; an unchecked 65536 would wrap to 0.
  auto n = r.read_unsigned(core::kExpectU16, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::unexpected(n.error());
  out = static_cast<std::uint16_t>(*n);
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType, std::int64_t& out) {
  auto n = r.read_i64();
  if (!n) return std::unexpected(n.error());
  out = *n;
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType, core::Uuid& out) {
  auto u = r.read_uuid();
  if (!u) return std::unexpected(u.error());
  out = *u;
  return {};
}

// Reads a two-element array: [5,9] gives first = 5 and second = 9. On a failure at the second
// element, first has already been overwritten, which does no harm as the payload readers drop the
// whole payload on error.
ReadResult<void> read_field(JsonReader& r, FieldType, SeqRange& out) {
  if (r.peek() != '[') return std::unexpected(r.invalid_type_here(core::kExpectTuple2));
  if (auto ok = r.begin_array(); !ok) return ok;
  bool first = true;
  // Lets the loop below address the two halves of the pair by index.
  std::uint64_t* slots[] = {&out.first, &out.second};
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.has_element(first);
    if (!more) return std::unexpected(more.error());
    // The loop index equals the number of elements read so far, so [] is reported as length 0 and
    // [5] as length 1.
    if (!*more) return std::unexpected(r.close_off(core::ReadError::invalid_length(i, core::kExpectTuple2), ']'));
    auto n = r.read_unsigned(core::kExpectU64, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(n.error());
    *slots[i] = *n;
  }
  // The loop stops after two elements without looking for a third, so the end of the array still
  // has to be checked here.
  return r.end_fixed_array();
}

ReadResult<void> read_field(JsonReader& r, FieldType, StringMap& out) {
  if (r.peek() != '{') return std::unexpected(r.invalid_type_here(core::kExpectMap));
  if (auto ok = r.begin_object(); !ok) return ok;
  // Drops entries already in the target, so that the result holds just the members of this object.
  out.clear();
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    // An empty key means that the object has no further members; it is not an error.
    if (!*key) break;
    if (auto ok = r.colon(); !ok) return ok;
    auto value = r.read_string();
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(std::move(**key), std::move(*value));  // a repeated name: the later value wins
  }
  r.end_object();
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType, TokenUsage& out) {
  auto u = token_usage_from_json(r);
  if (!u) return std::unexpected(u.error());
  out = *u;
  return {};
}

ReadResult<void> read_field(JsonReader& r, FieldType, events::Message& out) {
  auto m = events::Message::deserialize(r);
  if (!m) return std::unexpected(m.error());
  out = std::move(*m);
  return {};
}

// Null, or the value by the rule of its type.
template <class T>
ReadResult<void> read_field(JsonReader& r, FieldType t, std::optional<T>& out) {
  // There are three outcomes: a read error, a null that was consumed, or no null, in which case
  // the value is still ahead and is read below.
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  // The value is read into a local first, so a failed read leaves the target as it was. The inner
  // call picks the overload for T, which must be declared above this template to be found. The
  // type class is passed on unchanged, so an OptU64 value is described as "u64".
  T value{};
  if (auto ok = read_field(r, t, value); !ok) return ok;
  out = std::move(value);
  return {};
}

// ---- Field values read from a held value ----

template <class T, class E>
ReadResult<void> assign(T& out, std::expected<T, E>&& v) {
  // Both sides must have the same T. The 32-bit and 16-bit overloads below therefore can't use
  // this helper: their checked number arrives as 64 bits and needs a cast.
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

ReadResult<void> held_field(const HeldValue& v, FieldType, std::string& out) {
  return assign(out, held_to_string(v, core::kExpectString));
}
ReadResult<void> held_field(const HeldValue& v, FieldType, bool& out) {
  return assign(out, held_to_bool(v, core::kExpectBool));
}
ReadResult<void> held_field(const HeldValue& v, FieldType t, std::uint64_t& out) {
  return assign(out, held_to_unsigned(v, uint_phrase(t), std::numeric_limits<std::uint64_t>::max()));
}
ReadResult<void> held_field(const HeldValue& v, FieldType, std::uint32_t& out) {
  auto n = held_to_unsigned(v, core::kExpectU32, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(n.error());
  out = static_cast<std::uint32_t>(*n);
  return {};
}
ReadResult<void> held_field(const HeldValue& v, FieldType, std::uint16_t& out) {
  auto n = held_to_unsigned(v, core::kExpectU16, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::unexpected(n.error());
  out = static_cast<std::uint16_t>(*n);
  return {};
}
ReadResult<void> held_field(const HeldValue& v, FieldType, std::int64_t& out) {
  return assign(out, held_to_i64(v, core::kExpectI64));
}
ReadResult<void> held_field(const HeldValue& v, FieldType, core::Uuid& out) { return assign(out, held_to_uuid(v)); }

// Held counterpart of the two-element array reader. The size is known here, so elements are
// checked in order and surplus ones are reported afterwards with the real count: [5,9,12] fails
// with length 3, but [5,"x",12] fails on "x" first.
ReadResult<void> held_field(const HeldValue& v, FieldType, SeqRange& out) {
  const auto* arr = v.as_array();
  if (!arr) return std::unexpected(core::ReadError::invalid_type(v.found(), core::kExpectTuple2));
  std::uint64_t* slots[] = {&out.first, &out.second};
  for (std::size_t i = 0; i < 2; ++i) {
    // Must come before the element access below, which would otherwise go past the end of a short
    // array.
    if (i >= arr->size()) return std::unexpected(core::ReadError::invalid_length(i, core::kExpectTuple2));
    auto n = held_to_unsigned((*arr)[i], core::kExpectU64, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(n.error());
    *slots[i] = *n;
  }
  if (arr->size() > 2)
    return std::unexpected(core::ReadError::invalid_length(arr->size(), expect_elements_in_sequence(2)));
  return {};
}

// Every value must be a string; the first one that isn't ends the read with its error, leaving the
// entries copied so far in the target.
ReadResult<void> held_field(const HeldValue& v, FieldType, StringMap& out) {
  const auto* obj = v.as_object();
  if (!obj) return std::unexpected(core::ReadError::invalid_type(v.found(), core::kExpectMap));
  out.clear();
  for (const auto& [name, value] : *obj) {
    auto s = held_to_string(value, core::kExpectString);
    if (!s) return std::unexpected(s.error());
    out.insert_or_assign(name, std::move(*s));
  }
  return {};
}

ReadResult<void> held_field(const HeldValue& v, FieldType, TokenUsage& out) {
  return assign(out, TokenUsage::from_held(v));
}

ReadResult<void> held_field(const HeldValue& v, FieldType, events::Message& out) {
  return assign(out, events::Message::from_value(v));
}

// Same rule as the optional reader for text: null clears the target, and another value replaces it
// only once it has been read in full. Overloads for T have to be declared above this point.
template <class T>
ReadResult<void> held_field(const HeldValue& v, FieldType t, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = held_field(v, t, value); !ok) return ok;
  out = std::move(value);
  return {};
}

// ---- Payloads ----

template <class P>
constexpr auto field_names() {
  // Keeps the order of kFields, so a position in this list, in kFields and in for_each_field means
  // the same field. The payload readers depend on that.
  std::array<std::string_view, std::size(P::kFields)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = P::kFields[i].name;
  return names;
}

// Absence is decided by the field's type class alone: optional types and TextOrEmpty may be
// missing, while a Bool or U64 may not. The unused pointer keeps the signature equal to
// event_member_may_be_absent, as both serve as the callback of a RecordShape.
template <class P>
bool payload_field_may_be_absent(std::size_t i, const void*) {
  return field_may_be_absent(P::kFields[i].type);
}

// Bundles what read_record and read_record_held need to know about payload P, so that both paths
// accept the same members and give the same expectation text.
template <class P>
struct PayloadShape {
  static constexpr auto kNames = field_names<P>();
  static const std::string& expect() {
    // Built once per payload type, on first use. Being static, it stays valid for the reference
    // returned here.
    static const std::string e = core::expect_struct_variant(kEventEnum, P::kName);
    return e;
  }
  static RecordShape shape() { return RecordShape{kNames, expect(), false, &payload_field_may_be_absent<P>}; }
};

// Reads the payload object of one variant from the text. The record reader finds the members and
// calls back with a field position; the lambda turns that position into the typed member.
template <class P>
ReadResult<EventKind> payload_from_json(JsonReader& r) {
  // Value-initialised, so a member that may be absent and is absent keeps its default: an empty
  // string or an empty optional.
  P p{};
  auto ok = read_record(r, PayloadShape<P>::shape(), [&](std::size_t i) {
    ReadResult<void> res;
    std::size_t k = 0;
    // Members differ in type, so a runtime position can't select one directly. The walk visits
    // every field and reads only where the counter matches: for i = 1 the first call is passed
    // over, the second reads, and later ones do nothing. A read at each visit would consume text
    // belonging to other members.
    P::for_each_field(p, [&](const FieldDesc& f, auto& member) {
      if (k++ == i) res = read_field(r, f.type, member);
    });
    return res;
  });
  if (!ok) return std::unexpected(ok.error());
  return EventKind(std::move(p));
}

// Same scheme as payload_from_json, for a "data" value that was met before its "type" and had to
// be kept. The value comes in through the callback instead of from the reader's position.
template <class P>
ReadResult<EventKind> payload_from_held(const HeldValue& v) {
  P p{};
  auto ok = read_record_held(v, PayloadShape<P>::shape(), [&](std::size_t i, const HeldValue& value) {
    ReadResult<void> res;
    std::size_t k = 0;
    P::for_each_field(p, [&](const FieldDesc& f, auto& member) {
      if (k++ == i) res = held_field(value, f.type, member);
    });
    return res;
  });
  if (!ok) return std::unexpected(ok.error());
  return EventKind(std::move(p));
}

using DirectReader = ReadResult<EventKind> (*)(JsonReader&);
using HeldReader = ReadResult<EventKind> (*)(const HeldValue&);

// Indexed by variant index. The table is expanded from the same list as KindId and the variant, so
// entry i builds alternative i. Lookups are unchecked, so the index must come from a name lookup
// or be compared with kKindCount first.
constexpr DirectReader kDirectReaders[] = {
#define VELK_DIRECT_(Name, tag) &payload_from_json<Name>,
    VELK_EVENT_KINDS(VELK_DIRECT_)
#undef VELK_DIRECT_
};

// Same order and indexing rule as kDirectReaders; both tables must stay generated from the one
// list.
constexpr HeldReader kHeldReaders[] = {
#define VELK_HELD_(Name, tag) &payload_from_held<Name>,
    VELK_EVENT_KINDS(VELK_HELD_)
#undef VELK_HELD_
};

// ---- Variant names ----

// A JSON string naming one of the 30 variants.
ReadResult<std::size_t> variant_from_name(JsonReader& r) {
  auto name = r.read_string(core::kExpectVariantIdentifier);
  if (!name) return std::unexpected(name.error());
  if (auto i = kind_index_from_name(*name)) return *i;
  // The error carries the full list of accepted names, so a misspelt or wrongly cased name is
  // answered with the valid choices.
  return std::unexpected(r.place_here(core::ReadError::unknown_variant(*name, kind_names())));
}

// The value of "type" in the object form: a variant name, or an object with
// the variant name as its one member and null as its value.
ReadResult<std::size_t> type_member_value(JsonReader& r) {
  // Accepts "WorkflowCompleted" as well as {"WorkflowCompleted":null}. Anything else is reported
  // as a syntax error, with end of text (-1) told apart from a wrong character.
  int c = r.peek();
  if (c == '"') return variant_from_name(r);
  if (c == -1) return std::unexpected(r.syntax_error(kEofValue));
  if (c != '{') return std::unexpected(r.syntax_error(kExpectedValue));
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  // The one member's name is the variant name; it is a key, so the object
  // syntax rules apply to it.
  bool first = true;
  auto key = r.next_key(first);
  if (!key) return std::unexpected(key.error());
  // An empty object names no variant.
  if (!*key) return std::unexpected(r.syntax_error(kExpectedValue));
  auto index = kind_index_from_name(**key);
  if (!index) return std::unexpected(r.place_here(core::ReadError::unknown_variant(**key, kind_names())));
  if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (!*null) return std::unexpected(r.invalid_type_here(core::kExpectUnit));
  // Only a closing brace may follow the null. A comma, and so a second member, is refused, and
  // running out of text gets its own message.
  c = r.peek();
  if (c == '}') {
    r.end_object();
    return *index;
  }
  return std::unexpected(r.syntax_error(c == -1 ? kEofObject : kExpectedValue));
}

// Reads {"type":...,"data":...} with the members in either order. With "type" first, the payload
// is read straight from the text by kDirectReaders. With "data" first, its value is kept in `held`
// until "type" names the variant, and kHeldReaders then converts it.
ReadResult<EventKind> kind_object(JsonReader& r) {
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  // Used for errors about the content of the object, which pass through close_off with the closing
  // brace. Errors from next_key, colon, read_held and skip_value are returned as they are.
  auto fail = [&](core::ReadError e) -> ReadResult<EventKind> { return std::unexpected(r.close_off(std::move(e), '}')); };
  bool first = true, have_type = false, have_data = false;
  std::size_t index = 0;
  std::optional<HeldValue> held;
  std::optional<EventKind> kind;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string& name = **key;
    if (name == "type") {
      // Checked before the value is read, so a second "type" can't change the variant after a
      // payload has been built for the first.
      if (have_type) return fail(core::ReadError::duplicate_field("type"));
      have_type = true;
      if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
      auto i = type_member_value(r);
      if (!i) return fail(i.error());
      index = *i;
      // "data" came first and has been waiting for the variant; it is converted now and the held
      // copy released.
      if (held) {
        auto k = kHeldReaders[index](*held);
        if (!k) return fail(k.error());
        kind = std::move(*k);
        held.reset();
      }
    } else if (name == "data") {
      if (have_data) return fail(core::ReadError::duplicate_field("data"));
      have_data = true;
      if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
      // The variant is known, so no intermediate value is needed.
      if (have_type) {
        auto k = kDirectReaders[index](r);
        if (!k) return fail(k.error());
        kind = std::move(*k);
      } else {
        auto v = r.read_held();
        if (!v) return std::unexpected(v.error());
        held = std::move(*v);
      }
    } else {
      // Members with other names are skipped, however often they occur; their values still have to
      // be consumed to reach the next key.
      if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
      if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
    }
  }
  // "type" is checked first, so an empty object reports "type" as the missing field, not "data".
  if (!have_type) return fail(core::ReadError::missing_field("type"));
  if (!have_data) return fail(core::ReadError::missing_field("data"));
  r.end_object();
  // Always set here: both members were seen, and whichever came second filled it, "data" through
  // the direct reader or "type" through the held one.
  return std::move(*kind);
}

// Reads the form ["WorkflowCompleted",{...}]. The order is fixed, as the first element selects the
// reader for the second, so nothing has to be held. [] fails with length 0 and a lone name with
// length 1.
ReadResult<EventKind> kind_array(JsonReader& r) {
  if (auto ok = r.begin_array(); !ok) return std::unexpected(ok.error());
  bool first = true;
  std::size_t index = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.has_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.close_off(core::ReadError::invalid_length(i, kExpectKind), ']'));
    if (i == 0) {
      auto v = variant_from_name(r);
      if (!v) return std::unexpected(v.error());
      index = *v;
    } else {
      auto k = kDirectReaders[index](r);
      if (!k) return std::unexpected(r.close_off(std::move(k.error()), ']'));
      // Checks that nothing follows the payload before the kind is handed back.
      if (auto ok = r.end_fixed_array(); !ok) return std::unexpected(ok.error());
      return k;
    }
  }
  // Not reached, since the second pass of the loop returns on every path; it gives the function a
  // return value at its end.
  return std::unexpected(core::ReadError("unreachable"));
}

// The first character picks the form. Only the object form allows either member order; the array
// form needs the name first.
ReadResult<EventKind> read_kind(JsonReader& r) {
  int c = r.peek();
  if (c == '{') return kind_object(r);
  if (c == '[') return kind_array(r);
  return std::unexpected(r.invalid_type_here(kExpectKind));
}

// ---- Events ----

const std::string kExpectEvent = core::expect_struct("Event");

// Positions 5 and 6 are correlation_id and causation_id in the switch of read_event, so these
// numbers must move together with that switch.
bool event_member_may_be_absent(std::size_t i, const void*) { return i == 5 || i == 6; }

// The case numbers are positions in kEventMemberNames. A new member there needs its own case,
// because the default branch would read it into source. Members that may be absent keep the value
// a new Event gives them.
ReadResult<Event> read_event(JsonReader& r) {
  Event e;
  RecordShape shape{kEventMemberNames, kExpectEvent, true, &event_member_may_be_absent};
  auto ok = read_record(r, shape, [&](std::size_t i) -> ReadResult<void> {
    switch (i) {
      case 0: return read_field(r, FieldType::Uuid, e.id);
      case 1: return read_field(r, FieldType::Text, e.stream_id);
      case 2: return read_field(r, FieldType::U64, e.sequence);
      case 3: {
        auto t = r.read_timestamp();
        if (!t) return std::unexpected(t.error());
        e.timestamp = *t;
        return {};
      }
      case 4: {
        auto k = read_kind(r);
        if (!k) return std::unexpected(k.error());
        e.kind = std::move(*k);
        return {};
      }
      case 5: return read_field(r, FieldType::Uuid, e.correlation_id);
      case 6: return read_field(r, FieldType::Uuid, e.causation_id);
      default: return read_field(r, FieldType::Text, e.source);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return e;
}

}  // namespace

// Exact, case-sensitive match; the result is the position in kTokenUsageFields, or none for
// another name.
std::optional<std::size_t> TokenUsage::field_from_name(std::string_view name) {
  if (name == kTokenUsageFields[0]) return 0;
  if (name == kTokenUsageFields[1]) return 1;
  return std::nullopt;
}

// Works like token_usage_from_json, with the same shape and 32-bit limit, but on a value already
// held in memory. OptTokenUsage fields of held payloads come through here.
std::expected<TokenUsage, core::ReadError> TokenUsage::from_held(const HeldValue& v) {
  TokenUsage u;
  auto ok = read_record_held(v, token_usage_shape(), [&](std::size_t i, const HeldValue& value) -> ReadResult<void> {
    auto n = held_to_unsigned(value, core::kExpectU32, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(n.error());
    (i == 0 ? u.input_tokens : u.output_tokens) = static_cast<std::uint32_t>(*n);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return u;
}

// Stops after the kind and leaves the rest of the text to the caller, so it can be used inside a
// larger document; from_json adds the check for the end.
std::expected<EventKind, core::ReadError> EventKind::deserialize(JsonReader& r) { return read_kind(r); }

std::expected<EventKind, core::ReadError> kind_from_held(std::size_t index, const HeldValue& data) {
  // The index comes from the caller and the table lookup is unchecked, so 30 or more must be
  // turned away here. There is no name to report, hence the empty one, but the error still lists
  // the valid names.
  if (index >= kKindCount) return std::unexpected(core::ReadError::unknown_variant("", kind_names()));
  return kHeldReaders[index](data);
}

std::expected<EventKind, core::ReadError> EventKind::from_json(std::string_view text) {
  JsonReader r(text);
  if (auto ok = r.expect_value_start(); !ok) return std::unexpected(ok.error());
  auto k = read_kind(r);
  if (!k) return k;
  // A kind that reads well is still refused if finish reports an error, as for {...} followed by
  // another value.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return k;
}

// Same frame as EventKind::from_json: check the start, read one event, then require the end of the
// text. The event is returned only if all three succeed.
std::expected<Event, core::ReadError> Event::from_json(std::string_view text) {
  JsonReader r(text);
  if (auto ok = r.expect_value_start(); !ok) return std::unexpected(ok.error());
  auto e = read_event(r);
  if (!e) return e;
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return e;
}

}  // namespace velk::events
