#include "events/store/hashed_columns.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>

#include "core/json/reader.hpp"
#include "core/timefmt.hpp"
#include "core/uuid.hpp"
#include "events/event.hpp"
#include "events/event_kind.hpp"
#include "events/message.hpp"

namespace velk::events {

namespace {

using core::json::JsonReader;

// Each check below takes the value at the reader's position and says whether
// the event reader takes it for a field of that type; a false is final (the
// event reader then reads the whole text and says why).

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes the string at the reader's position (its '"' peeked) when its bytes
// are all printable ASCII but '"' and '\\', as the writer writes names and
// most texts: such a string is what it holds, and the reader takes it. Its
// text; nothing (and nothing taken) for any other string.
std::optional<std::string_view> take_plain_string(JsonReader& r) {
  const std::string_view text = r.text();
  const std::size_t start = r.offset();
  std::size_t end = start + 1;
  for (;; ++end) {
    if (end >= text.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(text[end]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
  }
  for (std::size_t i = start; i <= end; ++i) r.bump();
  return text.substr(start + 1, end - start - 1);
}

bool check_string(JsonReader& r) {
  return r.peek() == '"' && (take_plain_string(r) || r.check_value().has_value());
}

// The next member's name as next_key reads it (`first` as there), when the
// name is a plain string (take_plain_string); an empty optional inside at the
// object's end. Nothing for anything else: the scan then gives the text up.
std::optional<std::optional<std::string_view>> plain_key(JsonReader& r, bool& first) {
  int c = r.peek();
  if (c == '}') return std::optional<std::string_view>{};
  if (first) {
    first = false;
  } else if (c == ',') {
    r.bump();
    c = r.peek();
  } else {
    return std::nullopt;
  }
  if (c != '"') return std::nullopt;
  auto name = take_plain_string(r);
  if (!name) return std::nullopt;
  return std::optional<std::string_view>(*name);
}

bool check_bool(JsonReader& r) {
  const int c = r.peek();
  return (c == 't' || c == 'f') && r.check_value().has_value();
}

// An integer written as the reader reads an exact one: an optional minus, no
// leading zero, no fraction or exponent. Its digits (with the sign) taken.
std::optional<std::string_view> take_integer(JsonReader& r) {
  r.peek();
  const std::string_view text = r.text();
  const std::size_t start = r.offset();
  std::size_t end = start;
  if (end < text.size() && text[end] == '-') ++end;
  const std::size_t digits = end;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == digits || (text[digits] == '0' && end - digits > 1)) return std::nullopt;
  if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return std::nullopt;
  for (std::size_t i = start; i < end; ++i) r.bump();
  return text.substr(start, end - start);
}

bool check_unsigned(JsonReader& r, std::uint64_t max) {
  if (!is_digit(static_cast<char>(r.peek()))) return false;
  auto digits = take_integer(r);
  if (!digits) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  return ec == std::errc() && end == digits->data() + digits->size() && value <= max;
}

bool check_i64(JsonReader& r) {
  const int c = r.peek();
  if (c != '-') return check_unsigned(r, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  auto digits = take_integer(r);
  if (!digits) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  // "-0" is read as a float, which the reader refuses here.
  return ec == std::errc() && end == digits->data() + digits->size() && value != 0;
}

// `null`, or a value `check` takes.
template <class Check>
bool null_or(JsonReader& r, Check&& check) {
  auto null = r.take_null();
  return null && (*null || check());
}

// An object with the two token counts, each at most once, other members
// passed over (the array form is left to the reader).
bool check_token_usage(JsonReader& r) {
  if (r.peek() != '{' || !r.begin_object()) return false;
  unsigned seen = 0;
  bool first = true;
  for (;;) {
    auto key = plain_key(r, first);
    if (!key) return false;
    if (!*key) break;
    const auto index = TokenUsage::field_from_name(**key);
    if (!r.colon()) return false;
    if (!index) {
      if (!r.skip_value()) return false;
      continue;
    }
    const unsigned bit = 1u << *index;
    if ((seen & bit) || !check_unsigned(r, std::numeric_limits<std::uint32_t>::max())) return false;
    seen |= bit;
  }
  r.end_object();
  return seen == 3u;
}

bool check_seq_range(JsonReader& r) {
  if (r.peek() != '[' || !r.begin_array()) return false;
  bool first = true;
  for (int i = 0; i < 2; ++i) {
    auto more = r.has_element(first);
    if (!more || !*more || !check_unsigned(r, std::numeric_limits<std::uint64_t>::max())) return false;
  }
  return r.end_fixed_array().has_value();
}

bool check_string_map(JsonReader& r) {
  if (r.peek() != '{' || !r.begin_object()) return false;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return false;
    if (!*key) break;
    if (!r.colon() || !check_string(r)) return false;
  }
  r.end_object();
  return true;
}

bool check_field(JsonReader& r, FieldType type) {
  switch (type) {
    case FieldType::Text:
    case FieldType::TextOrEmpty: return check_string(r);
    case FieldType::OptText: return null_or(r, [&] { return check_string(r); });
    case FieldType::Bool: return check_bool(r);
    case FieldType::U64:
    case FieldType::Usize: return check_unsigned(r, std::numeric_limits<std::uint64_t>::max());
    case FieldType::OptU64:
      return null_or(r, [&] { return check_unsigned(r, std::numeric_limits<std::uint64_t>::max()); });
    case FieldType::U32: return check_unsigned(r, std::numeric_limits<std::uint32_t>::max());
    case FieldType::U16: return check_unsigned(r, std::numeric_limits<std::uint16_t>::max());
    case FieldType::I64: return check_i64(r);
    case FieldType::Uuid: return r.read_uuid().has_value();
    case FieldType::SeqRange: return check_seq_range(r);
    case FieldType::StringMap: return check_string_map(r);
    // Messages are read by their own reader.
    case FieldType::Message: return Message::deserialize(r).has_value();
    case FieldType::OptMessage: return null_or(r, [&] { return Message::deserialize(r).has_value(); });
    case FieldType::OptTokenUsage: return null_or(r, [&] { return check_token_usage(r); });
  }
  return false;
}

// The payload object of `kind`, checked as its reader reads it: members in
// any order, each at most once, others passed over, every member present
// that may not be left out.
bool check_payload(JsonReader& r, const KindDesc& kind) {
  if (r.peek() != '{' || !r.begin_object()) return false;
  const std::size_t n = kind.fields.size();
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    auto key = plain_key(r, first);
    if (!key) return false;
    if (!*key) break;
    if (!r.colon()) return false;
    std::size_t i = 0;
    while (i < n && kind.fields[i].name != **key) ++i;
    if (i == n) {
      if (!r.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) || !check_field(r, kind.fields[i].type)) return false;
    seen |= bit;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && !field_may_be_absent(kind.fields[i].type)) return false;
  }
  r.end_object();
  return true;
}

// The kind in its object form with "type" (a variant name) before "data";
// its variant index.
std::optional<std::size_t> check_kind(JsonReader& r) {
  if (r.peek() != '{' || !r.begin_object()) return std::nullopt;
  std::optional<std::size_t> index;
  bool have_data = false;
  bool first = true;
  for (;;) {
    auto key = plain_key(r, first);
    if (!key) return std::nullopt;
    if (!*key) break;
    if (!r.colon()) return std::nullopt;
    const std::string_view name = **key;
    if (name == "type") {
      if (index || r.peek() != '"') return std::nullopt;
      if (auto plain = take_plain_string(r)) {
        index = kind_index_from_name(*plain);
      } else {
        auto variant = r.read_string();
        if (!variant) return std::nullopt;
        index = kind_index_from_name(*variant);
      }
      if (!index) return std::nullopt;
    } else if (name == "data") {
      if (have_data || !index || !check_payload(r, kKinds[*index])) return std::nullopt;
      have_data = true;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  if (!index || !have_data) return std::nullopt;
  r.end_object();
  return index;
}

// The string at the reader's position, checked as the reader reads it: a
// view of its bytes in the text when they hold no escape (they are then the
// string itself), else the string decoded into `own`.
std::optional<std::string_view> take_string(JsonReader& r, std::string& own) {
  if (r.peek() != '"') return std::nullopt;
  if (auto plain = take_plain_string(r)) return plain;
  const std::size_t start = r.offset();
  if (!r.check_value()) return std::nullopt;
  const std::string_view quoted = r.text().substr(start, r.offset() - start);
  const std::string_view bytes = quoted.substr(1, quoted.size() - 2);
  if (bytes.find('\\') == std::string_view::npos) return bytes;
  JsonReader again(quoted);
  auto decoded = again.read_string();
  if (!decoded) return std::nullopt;
  own = std::move(*decoded);
  return std::string_view(own);
}

// Whether `text` is a UUID's canonical form: the text reading it and writing
// it again gives.
bool canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : (is_digit(c) || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// A UUID string at the reader's position, as read_uuid takes it: its
// canonical form, a view of the text's own bytes when they are that form.
std::optional<std::string_view> take_uuid(JsonReader& r, std::string& own) {
  auto text = take_string(r, own);
  if (!text) return std::nullopt;
  if (canonical_uuid(*text)) return text;
  auto id = core::Uuid::parse(*text);
  if (!id) return std::nullopt;
  own = id->to_string();
  return std::string_view(own);
}

}  // namespace

bool scan_hashed_columns(std::string_view data, HashedColumns& out) {
  JsonReader r(data);
  if (!r.expect_value_start() || r.peek() != '{' || !r.begin_object()) return false;
  unsigned seen = 0;
  bool first = true;
  std::string scratch;
  for (;;) {
    auto key = plain_key(r, first);
    if (!key) return false;
    if (!*key) break;
    if (!r.colon()) return false;
    const std::string_view name = **key;
    const auto member = std::find(std::begin(kEventMemberNames), std::end(kEventMemberNames), name);
    if (member == std::end(kEventMemberNames)) {
      if (!r.skip_value()) return false;
      continue;
    }
    const auto index = member - std::begin(kEventMemberNames);
    const unsigned bit = 1u << index;
    if (seen & bit) return false;
    seen |= bit;
    switch (index) {
      case 0: {
        auto id = take_uuid(r, out.own_event_id);
        if (!id) return false;
        out.event_id = *id;
        break;
      }
      case 1: {
        auto stream = take_string(r, out.own_stream_id);
        if (!stream) return false;
        out.stream_id = *stream;
        break;
      }
      case 2:
        if (!check_unsigned(r, std::numeric_limits<std::uint64_t>::max())) return false;
        break;
      case 3: {
        auto text = take_string(r, scratch);
        if (!text) return false;
        auto time = core::parse_rfc3339(*text);
        if (!time) return false;
        out.timestamp.clear();
        core::append_rfc3339(out.timestamp, *time, core::UtcSuffix::PlusZero);
        break;
      }
      case 4: {
        auto kind = check_kind(r);
        if (!kind) return false;
        out.kind_tag = kKinds[*kind].tag;
        break;
      }
      case 5:
      case 6: {
        auto& field = index == 5 ? out.correlation_id : out.causation_id;
        auto null = r.take_null();
        if (!null) return false;
        if (*null) {
          field.reset();
          break;
        }
        auto id = take_uuid(r, index == 5 ? out.own_correlation_id : out.own_causation_id);
        if (!id) return false;
        field = *id;
        break;
      }
      default: {
        auto source = take_string(r, out.own_source);
        if (!source) return false;
        out.source = *source;
        break;
      }
    }
  }
  r.end_object();
  // Every member but the two ids is required; an absent id is none.
  if (!(seen & (1u << 5))) out.correlation_id.reset();
  if (!(seen & (1u << 6))) out.causation_id.reset();
  return (seen & 0b10011111u) == 0b10011111u && r.finish();
}

}  // namespace velk::events
