// `EventKind`: what an event says happened, one of 30 variants, each with a
// payload struct of named fields. All of it is generated from the table in
// kinds_table.hpp.
//
// Payload structs live in velk::events and are named after their variant
// (e.g. `WorkflowCompleted{.success = true}`). Each has:
//   kName, kTag     its CamelCase name and snake_case kind tag
//   kIndex          its variant index (declaration order, 0..29)
//   kFields         its FieldDesc list, in declared order
//   for_each_field(self, v)  calls v(const FieldDesc&, member&) per field, in order
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/read_error.hpp"
#include "events/field_type.hpp"
#include "events/kinds_table.hpp"

namespace velk::core::json {
class JsonWriter;
class JsonReader;
}  // namespace velk::core::json

namespace velk::events {

// Variant indices, in declaration order.
enum class KindId : std::uint8_t {
#define VELK_KIND_ID_(Name, tag) Name,
  VELK_EVENT_KINDS(VELK_KIND_ID_)
#undef VELK_KIND_ID_
};

inline constexpr std::size_t kKindCount = 30;

#define VELK_FIELD_MEMBER_(name, type) FieldCpp<FieldType::type> name{};
#define VELK_FIELD_DESC_(name, type) FieldDesc{#name, FieldType::type},
#define VELK_FIELD_VISIT_(name, type) v(FieldDesc{#name, FieldType::type}, self.name);
#define VELK_KIND_STRUCT_(Name, tag)                                                 \
  struct Name {                                                                      \
    static constexpr std::string_view kName = #Name;                                 \
    static constexpr std::string_view kTag = #tag;                                   \
    static constexpr std::size_t kIndex = static_cast<std::size_t>(KindId::Name);    \
    static constexpr FieldDesc kFields[] = {VELK_EVENT_FIELDS_##Name(VELK_FIELD_DESC_)}; \
    VELK_EVENT_FIELDS_##Name(VELK_FIELD_MEMBER_)                                     \
    template <class Self, class V>                                                   \
    static void for_each_field(Self& self, V&& v) {                                  \
      VELK_EVENT_FIELDS_##Name(VELK_FIELD_VISIT_)                                    \
    }                                                                                \
    bool operator==(const Name&) const = default;                                    \
  };
VELK_EVENT_KINDS(VELK_KIND_STRUCT_)
#undef VELK_KIND_STRUCT_
#undef VELK_FIELD_VISIT_
#undef VELK_FIELD_DESC_
#undef VELK_FIELD_MEMBER_

namespace detail {
struct EndOfKinds {};
template <class... Ts>
struct VariantOfAllButLast {
  template <std::size_t... I>
  static auto make(std::index_sequence<I...>) -> std::variant<std::tuple_element_t<I, std::tuple<Ts...>>...>;
  using type = decltype(make(std::make_index_sequence<sizeof...(Ts) - 1>{}));
};
#define VELK_KIND_TYPE_(Name, tag) Name,
using EventKindVariant = VariantOfAllButLast<VELK_EVENT_KINDS(VELK_KIND_TYPE_) EndOfKinds>::type;
#undef VELK_KIND_TYPE_
}  // namespace detail

// Descriptor of one kind, for code that iterates over kinds generically.
struct KindDesc {
  std::string_view name;  // CamelCase variant name, the JSON "type"
  std::string_view tag;   // snake_case kind tag
  std::span<const FieldDesc> fields;
};

// The 30 kinds in variant order.
#define VELK_KIND_DESC_(Name, tag) KindDesc{Name::kName, Name::kTag, Name::kFields},
inline constexpr std::array<KindDesc, kKindCount> kKinds = {VELK_EVENT_KINDS(VELK_KIND_DESC_)};
#undef VELK_KIND_DESC_

// The variant index of a CamelCase name / a kind tag (exact, case-sensitive).
std::optional<std::size_t> kind_index_from_name(std::string_view name);
std::optional<std::size_t> kind_index_from_tag(std::string_view tag);
// The 30 CamelCase names / kind tags in variant order.
std::span<const std::string_view> kind_names();
std::span<const std::string_view> kind_tags();

class EventKind {
 public:
  using Variant = detail::EventKindVariant;

  EventKind() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, EventKind> && std::is_constructible_v<Variant, T>)
  EventKind(T&& payload) : v_(std::forward<T>(payload)) {}

  // A kind of variant `index` (< kKindCount) with every field at its default.
  static EventKind default_of(std::size_t index);

  std::size_t index() const { return v_.index(); }
  KindId id() const { return static_cast<KindId>(v_.index()); }
  // The CamelCase variant name, e.g. "McpServerDisconnected".
  std::string_view name() const { return kKinds[v_.index()].name; }
  // The snake_case kind tag, e.g. "mcp_server_disconnected" (static text).
  std::string_view kind_tag() const { return kKinds[v_.index()].tag; }
  const KindDesc& desc() const { return kKinds[v_.index()]; }

  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T> T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Calls f(payload&) with the payload struct of the held variant.
  template <class F> decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), v_); }
  template <class F> decltype(auto) visit(F&& f) { return std::visit(std::forward<F>(f), v_); }

  // Writes {"type":"<Name>","data":{...}} at the writer's position: payload
  // members in declared order, every member written (null when absent).
  // Cannot fail.
  void serialize(core::json::JsonWriter& w) const;
  // The text form alone.
  std::string to_json() const;
  // The value form: {"data": {...}, "type": "<Name>"} as a JSON value with
  // sorted keys; integers stay exact integers. Covers all 30 kinds.
  nlohmann::json to_value() const;

  // Reads one kind at the reader's position (object or array form).
  static std::expected<EventKind, core::ReadError> deserialize(core::json::JsonReader& r);
  // Reads a whole text holding one kind (white space around it allowed,
  // nothing else after it); errors are placed.
  static std::expected<EventKind, core::ReadError> from_json(std::string_view text);

  EventKind clone() const { return *this; }

  bool operator==(const EventKind&) const = default;

 private:
  Variant v_;
};

// The payload value writer: the payload object of `kind` (members with
// sorted keys), i.e. the "data" member of `EventKind::to_value`.
nlohmann::json payload_to_value(const EventKind& kind);

}  // namespace velk::events
