/*
 * Words plugin configuration errors and reads the type and name at the head of a plugin entry.
 * read_entry_head reports the first problem it meets as a PluginError, which display turns into
 * text; explained_display can first swap the message of an invalid configuration for a cause found
 * in its environment references.
 */
#include "plugin/registry.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace velk::plugin {

std::string PluginError::display() const {
  switch (kind) {
    case Kind::NotMapping:
      return std::string(kPluginNotMapping);
    case Kind::MissingType:
      return std::string(kPluginMissingType);
    case Kind::TypeNotString:
      return std::string(kPluginTypeNotString);
    case Kind::UnknownType:
      return fmt::format(fmt::runtime(kPluginUnknownTypeFormat), type);
    case Kind::DuplicateName:
      return fmt::format(fmt::runtime(kPluginDuplicateNameFormat), name);
    case Kind::InvalidConfig:
      return fmt::format(fmt::runtime(kPluginInvalidConfigFormat), name, type, message);
  }
  return {};
}

std::string explained_display(const PluginError& error, std::string_view section,
                              std::span<const config::EnvReference> as_written,
                              std::span<const config::EnvReference> substituted) {
  if (error.kind != PluginError::Kind::InvalidConfig) return error.display();
  // Section "tools" and index 2 give "tools[2]", the place in which the causes are looked up.
  const std::string entry = fmt::format("{}[{}]", section, error.index);
  std::optional<std::string> cause;
  // References as written are tried first; the substituted ones count only when those give no
  // cause.
  if (!as_written.empty()) cause = config::unresolved_env_reason(as_written, entry, config::EnvPlace::Within);
  if (!cause && !substituted.empty())
    cause = config::empty_env_reason(substituted, entry, config::EnvPlace::Within,
                                     config::reported_line(error.message));
  if (!cause) return error.display();
  // Changes a copy, so name and type stay as they were and only the message differs.
  PluginError explained = error;
  explained.message = std::move(*cause);
  return explained.display();
}

namespace detail {

// Does not return: the message goes to standard error and the process aborts.
void registered_twice(std::string_view type) {
  std::fputs(fmt::format(fmt::runtime(kPluginRegisteredTwiceFormat), type).c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

namespace {

// The value inside any tags.
config::YamlValue untag(const config::YamlValue& v) {
  return v.kind() == config::YamlValue::Kind::Tagged ? v.untagged() : v;
}

}  // namespace

std::expected<EntryHead, PluginError> read_entry_head(const config::YamlValue& entry) {
  if (!entry.is_mapping()) return std::unexpected(PluginError{PluginError::Kind::NotMapping, {}, {}, {}});
  auto type = entry.get("type");
  if (!type) return std::unexpected(PluginError{PluginError::Kind::MissingType, {}, {}, {}});
  auto type_text = untag(*type).as_string();
  if (!type_text) return std::unexpected(PluginError{PluginError::Kind::TypeNotString, {}, {}, {}});
  // The name starts out as the type and stays so when "name" is missing or not a string, which is
  // no error here.
  EntryHead head{*type_text, *type_text};
  if (auto name = entry.get("name")) {
    if (auto text = untag(*name).as_string()) head.name = std::move(*text);
  }
  return head;
}

}  // namespace detail
}  // namespace velk::plugin
