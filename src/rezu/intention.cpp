/*
 * Gives an Intention its kind name, its event tag and its compact JSON text. Both names are looked
 * up by the variant's index, while serialize visits the value held and writes its fields through
 * ObjectWriter, which leaves all escaping to write_string.
 */
#include "rezu/intention.hpp"

#include <array>

#include <fmt/format.h>

namespace velk::rezu {
namespace {

// Both tables must keep the order of Intention::Value's alternatives: index 1 is WriteFile, so it
// gives "WriteFile" here and "write_file" below. A new alternative needs an entry in each.
constexpr std::array<std::string_view, 8> kKindNames = {
    "ExecuteShellCommand", "WriteFile", "ReadFile",      "WebSearch",
    "WebScrape",           "WriteMemory", "SpawnSubAgent", "CallCustomTool"};
constexpr std::array<std::string_view, 8> kKindTags = {
    "execute_shell_command", "write_file",   "read_file",       "web_search",
    "web_scrape",            "write_memory", "spawn_sub_agent", "call_custom_tool"};

// Standard JSON string escaping: quotation mark, reverse solidus and control
// characters escaped; every other byte written as it is.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and be
    // escaped as a control character.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes members only; the caller writes the braces around them. It keeps a reference, so the
// string must outlive it.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  void text(std::string_view key, std::string_view value) {
    member(key);
    write_string(out_, value);
  }
  void number(std::string_view key, const std::optional<std::uint64_t>& value) {
    member(key);
    // An unset value is written as null, so the key is present either way.
    out_ += value ? std::to_string(*value) : std::string("null");
  }

 private:
  void member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, key);
    out_.push_back(':');
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string_view Intention::kind_name() const { return kKindNames[value_.index()]; }
std::string_view Intention::kind_tag() const { return kKindTags[value_.index()]; }

// A ReadFile of "a" gives {"type":"ReadFile","data":{"path":"a"}}.
std::string Intention::serialize() const {
  std::string out = "{\"type\":";
  write_string(out, kind_name());
  out += ",\"data\":{";
  ObjectWriter w(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ExecuteShellCommand>) {
          // The orchestrator records this text in an event, so writing `command` here could store
          // a secret that the display form leaves out.
          w.text("command", v.shown());
          w.number("timeout_secs", v.timeout_secs);
        } else if constexpr (std::is_same_v<T, WriteFile>) {
          w.text("path", v.path);
          w.text("content", v.content);
        } else if constexpr (std::is_same_v<T, ReadFile>) {
          w.text("path", v.path);
        } else if constexpr (std::is_same_v<T, WebSearch>) {
          w.text("query", v.query);
        } else if constexpr (std::is_same_v<T, WebScrape>) {
          w.text("url", v.url);
        } else if constexpr (std::is_same_v<T, WriteMemory>) {
          w.text("key", v.key);
          w.text("content", v.content);
        } else if constexpr (std::is_same_v<T, SpawnSubAgent>) {
          w.text("name", v.name);
          w.text("task", v.task);
        } else {
          // Reached by elimination, for CallCustomTool.
          w.text("tool_name", v.tool_name);
          // Written as a JSON string, not as a nested object: {"a":1} becomes "{\"a\":1}", so
          // malformed arguments cannot break the surrounding JSON.
          w.text("arguments", v.arguments);
        }
      },
      value_);
  // Closes "data", then the outer object.
  out += "}}";
  return out;
}

}  // namespace velk::rezu
