// ConfigError: the one error of the configuration subsystem. Each variant
// carries the failure's data; `message()` is its only text form and shows
// none of the detail fields (I/O error, reader message, source, hint).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/read_error.hpp"

namespace velk::config {

inline constexpr std::string_view kReadMessage = "failed to read config file: {}";
inline constexpr std::string_view kYamlMessage = "invalid YAML in {}";
// A YAML error with a known cause (an unset environment variable): the file, then the cause.
inline constexpr std::string_view kYamlCauseMessage = "{}: {}";
inline constexpr std::string_view kValidationMessage = "validation error in {}: {}";
inline constexpr std::string_view kUnresolvedTemplateMessage = "unresolved template variable `${{{}}}` in {}";
inline constexpr std::string_view kCycleMessage = "cycle detected in pipeline `{}` steps: {}";
inline constexpr std::string_view kDuplicateMessage = "duplicate {} name `{}`: defined in both {} and {}";
inline constexpr std::string_view kUnsupportedStoreMessage = "unsupported store URL `{}` in project.yml";

// The text a YAML error was found in, named by the file's path.
struct NamedSource {
  std::string name;
  std::string text;
};

// Where in the source a YAML error lies.
struct SourceSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const SourceSpan&) const = default;
};

class ConfigError {
 public:
  struct Read {
    std::filesystem::path path;
    std::error_code error;
  };
  struct Yaml {
    std::filesystem::path path;
    std::string message;  // the reader's own message, without position
    std::shared_ptr<const NamedSource> source;
    SourceSpan span;
    // Said in place of "invalid YAML" when known: why the value could not be
    // read (config::unresolved_env_reason).
    std::string cause;
  };
  struct Validation {
    std::string message;
    std::string hint;
    std::filesystem::path file;
  };
  struct UnresolvedTemplate {
    std::string name;
    std::filesystem::path file;
  };
  struct Cycle {
    std::string pipeline;
    std::vector<std::string> steps;
  };
  struct Duplicate {
    std::string kind;  // "agent", "pipeline" or "tool"
    std::string name;
    std::filesystem::path first_file;
    std::filesystem::path second_file;
  };
  struct UnsupportedStore {
    std::string url;
    // Said in place of the URL when known: the unset variable that left the
    // value as written (config::unresolved_env_reason).
    std::string cause;
  };
  using Data = std::variant<Read, Yaml, Validation, UnresolvedTemplate, Cycle, Duplicate, UnsupportedStore>;

  ConfigError(Data data) : data_(std::move(data)) {}  // NOLINT: implicit from any variant

  // `Read` with a copy of the path.
  static ConfigError read(const std::filesystem::path& path, std::error_code error);
  // `Yaml` from the text that was parsed and the reader's error: the span is
  // the start of the reported line plus the column, limited to the text's
  // length, length 1; with no position, offset 0 and length 1 (0 for an
  // empty text).
  static ConfigError yaml(const std::filesystem::path& path, std::string_view text,
                          const core::ReadError& error);

  const Data& data() const { return data_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&data_); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(data_); }

  // The one-line message. A store URL is shown with its password hidden.
  std::string message() const;

 private:
  Data data_;
};

// A path as text; bytes that are not UTF-8 are replaced.
std::string path_text(const std::filesystem::path& path);

// The result of reading the YAML `text` of the file at `path`, its error
// (if any) turned into `ConfigError::yaml`.
template <class T>
std::expected<T, ConfigError> in_yaml_file(const std::filesystem::path& path, std::string_view text,
                                           std::expected<T, core::ReadError> read) {
  if (!read) return std::unexpected(ConfigError::yaml(path, text, read.error()));
  return std::move(*read);
}

}  // namespace velk::config
