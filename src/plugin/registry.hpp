// Typed entries of a configuration section (`connectors:`, `outputs:`,
// `approvals:`): one factory per `type` string builds each entry's object.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/env_refs.hpp"
#include "config/yaml.hpp"

namespace velk::plugin {

inline constexpr std::string_view kPluginNotMapping = "plugin entry must be a YAML mapping";
inline constexpr std::string_view kPluginMissingType = "plugin entry is missing the 'type' discriminator";
inline constexpr std::string_view kPluginTypeNotString = "plugin entry 'type' must be a string";
inline constexpr std::string_view kPluginUnknownTypeFormat = "unknown plugin type '{}'";
inline constexpr std::string_view kPluginDuplicateNameFormat = "duplicate plugin name '{}' in section";
inline constexpr std::string_view kPluginInvalidConfigFormat = "invalid config for '{}' (type '{}'): {}";
inline constexpr std::string_view kPluginRegisteredTwiceFormat = "plugin type '{}' registered twice";

struct PluginError {
  enum class Kind { NotMapping, MissingType, TypeNotString, UnknownType, DuplicateName, InvalidConfig };
  Kind kind = Kind::NotMapping;
  std::string name;     // DuplicateName, InvalidConfig
  std::string type;     // UnknownType, InvalidConfig
  std::string message;  // InvalidConfig: the factory's error text
  std::size_t index = 0;  // the entry's position in its section

  std::string display() const;
  bool operator==(const PluginError&) const = default;
};

// The error of section `section` ("connectors", "outputs", "approvals") as
// `display` gives it, except that an entry's refused configuration
// (InvalidConfig) that an unset `${env.NAME}` of project.yml explains is said
// as config::unresolved_env_reason says it, for the whole entry; one that a
// variable set but empty explains (`substituted`: project.yml's placeholders
// when all were replaced) as config::empty_env_reason says it.
std::string explained_display(const PluginError& error, std::string_view section,
                              std::span<const config::EnvReference> as_written,
                              std::span<const config::EnvReference> substituted = {});

// Builds the objects of one type. Factories carry no state.
template <class T>
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  // The `type` string this factory answers to.
  virtual std::string_view type_name() const = 0;
  // Builds from the entry's name and its whole YAML value (including `type`
  // and `name`); an error is a text shown to the user.
  virtual std::expected<std::unique_ptr<T>, std::string> build(const std::string& name,
                                                               const config::YamlValue& entry) const = 0;
};

namespace detail {
// Stops the program: registering one type twice is a programming error.
[[noreturn]] void registered_twice(std::string_view type);
// Steps 1-3 of building an entry: its type and name, or the error.
struct EntryHead {
  std::string type;
  std::string name;
};
std::expected<EntryHead, PluginError> read_entry_head(const config::YamlValue& entry);
}  // namespace detail

template <class T>
class PluginRegistry {
 public:
  using Built = std::vector<std::pair<std::string, std::unique_ptr<T>>>;

  void register_factory(std::unique_ptr<PluginFactory<T>> factory) {
    std::string type(factory->type_name());
    if (factories_.contains(type)) detail::registered_twice(type);
    factories_.emplace(std::move(type), std::move(factory));
  }

  // Builds every entry in order; the first failure refuses the whole section
  // (objects already built are dropped unstarted).
  std::expected<Built, PluginError> build_all(const std::vector<config::YamlValue>& entries) const {
    Built out;
    std::unordered_set<std::string> names;
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const auto& entry = entries[index];
      auto fail = [index](PluginError e) {
        e.index = index;
        return std::unexpected(std::move(e));
      };
      auto head = detail::read_entry_head(entry);
      if (!head) return fail(head.error());
      auto it = factories_.find(head->type);
      if (it == factories_.end()) return fail(PluginError{PluginError::Kind::UnknownType, {}, head->type, {}});
      auto built = it->second->build(head->name, entry);
      if (!built) return fail(PluginError{PluginError::Kind::InvalidConfig, head->name, head->type, built.error()});
      if (!names.insert(head->name).second)
        return fail(PluginError{PluginError::Kind::DuplicateName, head->name, {}, {}});
      out.emplace_back(std::move(head->name), std::move(*built));
    }
    return out;
  }

  std::size_t size() const { return factories_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<PluginFactory<T>>> factories_;
};

}  // namespace velk::plugin
