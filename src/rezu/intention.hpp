// What a tool call is about to do, in the terms the boundary contracts judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velk::rezu {

struct ExecuteShellCommand {
  std::string command;  // what is judged and run
  std::optional<std::uint64_t> timeout_secs;
  // The command as every event, approval request, prompt and error text
  // shows it, when it differs from `command` (a declarative tool's template
  // with "${env.NAME}" left in place of a secret); unset: `command` itself.
  std::optional<std::string> display_command;

  const std::string& shown() const { return display_command ? *display_command : command; }
};
struct WriteFile {
  std::string path;
  std::string content;
};
struct ReadFile {
  std::string path;
};
struct WebSearch {
  std::string query;
};
struct WebScrape {
  std::string url;
};
struct WriteMemory {
  std::string key;
  std::string content;
};
struct SpawnSubAgent {
  std::string name;
  std::string task;
};
// `arguments` is the call's arguments as JSON text, carried opaquely.
struct CallCustomTool {
  std::string tool_name;
  std::string arguments;
};

// One of the eight intention kinds; the alternative's index is the kind's number.
class Intention {
 public:
  using Value = std::variant<ExecuteShellCommand, WriteFile, ReadFile, WebSearch, WebScrape,
                             WriteMemory, SpawnSubAgent, CallCustomTool>;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  Intention(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  // The CamelCase kind name, the value of the JSON "type" member.
  std::string_view kind_name() const;
  // The snake_case kind tag recorded in intention events.
  std::string_view kind_tag() const;
  // Compact JSON {"type":<kind name>,"data":{<fields in declared order>}}; a
  // shell command is written in its display form.
  std::string serialize() const;

 private:
  Value value_;
};

}  // namespace velk::rezu
