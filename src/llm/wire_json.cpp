#include "llm/wire_json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/read_error.hpp"

namespace velk::llm::wire {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

std::string missing_field(std::string_view name) { return core::ReadError::missing_field(name).message(); }
std::string duplicate_field(std::string_view name) {
  return core::ReadError::duplicate_field(name).message();
}
std::string invalid_type(const json& v, std::string_view what) {
  return core::ReadError::invalid_type(describe(v), what).message();
}
std::string invalid_value(const json& v, std::string_view what) {
  return core::ReadError::invalid_value(describe(v), what).message();
}

}  // namespace

// Builds the value through the SAX interface so that repeated member names
// can be noticed: the plain parser silently keeps the last one.
struct DocumentBuilder {
  Document doc;
  std::vector<json*> stack;
  std::string pending_key;
  std::vector<json> replaced;  // keeps replaced values alive: their addresses stay unique
  std::optional<std::string> error;

  json* put(json v) {
    if (stack.empty()) {
      doc.root_ = std::move(v);
      return &doc.root_;
    }
    json& parent = *stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto* object = parent.get_ptr<json::object_t*>();
    auto it = object->find(pending_key);
    if (it != object->end()) {
      doc.repeats_[object].push_back(pending_key);
      replaced.push_back(std::move(it->second));
      it->second = std::move(v);
      return &it->second;
    }
    return &object->emplace(pending_key, std::move(v)).first->second;
  }

  bool open(json v) {
    if (stack.size() >= kMaxDepth) {
      error = std::string(kRecursionLimit);
      return false;
    }
    stack.push_back(put(std::move(v)));
    return true;
  }

  bool null() { return put(nullptr), true; }
  bool boolean(bool v) { return put(v), true; }
  bool number_integer(json::number_integer_t v) { return put(v), true; }
  bool number_unsigned(json::number_unsigned_t v) { return put(v), true; }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v), true; }
  bool string(json::string_t& v) { return put(std::move(v)), true; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = text.find("] "); !text.empty() && text[0] == '[' && pos != std::string::npos) {
      text.erase(0, pos + 2);
    }
    error = std::move(text);
    return false;
  }
};

std::expected<Document, ReadFailure> Document::parse(std::string_view text) {
  DocumentBuilder builder;
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok || builder.error) {
    return std::unexpected(builder.error.value_or(std::string("invalid JSON")));
  }
  // The replaced values only had to live while the document was built.
  return std::move(builder.doc);
}

bool Document::repeated(const nlohmann::json& object, std::string_view name) const {
  auto* ptr = object.get_ptr<const json::object_t*>();
  if (ptr == nullptr) return false;
  auto it = repeats_.find(ptr);
  if (it == repeats_.end()) return false;
  for (const auto& k : it->second) {
    if (k == name) return true;
  }
  return false;
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return core::found_null();
    case json::value_t::boolean: return core::found_bool(v.get<bool>());
    case json::value_t::number_unsigned: return core::found_unsigned(v.get<std::uint64_t>());
    case json::value_t::number_integer: return core::found_signed(v.get<std::int64_t>());
    case json::value_t::number_float: return core::found_float(v.get<double>());
    case json::value_t::string: return core::found_string(v.get_ref<const std::string&>());
    case json::value_t::array: return core::found_sequence();
    default: return core::found_map();
  }
}

std::expected<Record, ReadFailure> Record::open(const Document& doc, const nlohmann::json& v,
                                                std::string_view type_name,
                                                std::initializer_list<std::string_view> names) {
  if (!v.is_object()) {
    return std::unexpected(invalid_type(v, core::expect_struct(type_name)));
  }
  for (auto name : names) {
    if (doc.repeated(v, name)) return std::unexpected(duplicate_field(name));
  }
  Record r;
  r.v_ = &v;
  return r;
}

std::expected<const nlohmann::json*, ReadFailure> Record::required(std::string_view name) const {
  auto it = v_->find(name);
  if (it == v_->end()) return std::unexpected(missing_field(name));
  return &*it;
}

const nlohmann::json* Record::optional(std::string_view name) const {
  auto it = v_->find(name);
  if (it == v_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<std::string, ReadFailure> Record::required_string(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  return as_string(**v);
}

std::expected<std::optional<std::string>, ReadFailure> Record::optional_string(
    std::string_view name) const {
  const json* v = optional(name);
  if (v == nullptr) return std::optional<std::string>();
  auto s = as_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::uint32_t, ReadFailure> Record::required_u32(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  return as_u32(**v);
}

std::expected<std::string, ReadFailure> as_string(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, core::kExpectString));
  return v.get<std::string>();
}

std::expected<std::uint32_t, ReadFailure> as_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xffffffffULL) return std::unexpected(invalid_value(v, core::kExpectU32));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, core::kExpectU32));
  return std::unexpected(invalid_type(v, core::kExpectU32));
}

std::expected<const nlohmann::json::array_t*, ReadFailure> as_array(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, core::kExpectSequence));
  return v.get_ptr<const json::array_t*>();
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest significant digits that read back as the same float.
  char buf[32];
  std::string digits;
  int exp10 = 0;  // the value is 0.d1d2d3... * 10^exp10 written as d1.d2d3...e(exp10-1)
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, static_cast<double>(std::fabs(v)));
    if (std::strtof(buf, nullptr) != std::fabs(v)) continue;
    std::string_view text(buf);
    auto e = text.find('e');
    digits.clear();
    for (char c : text.substr(0, e)) {
      if (c != '.') digits += c;
    }
    exp10 = std::atoi(buf + e + 1) + 1;
    break;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  const int kk = exp10;          // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;     // |v| = digits * 10^k
  std::string out = std::signbit(v) ? "-" : "";
  if (0 <= k && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 13) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string write_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velk::llm::wire
