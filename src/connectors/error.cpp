/*
 * Renders a connector error as text in two forms: the message for people, through the shared
 * format constants, and a debug form that names the variant and quotes its text.
 */
#include "connectors/error.hpp"

#include <fmt/format.h>

namespace velk::connectors {

std::string ConnectorError::message() const {
  switch (kind_) {
    case Kind::InvalidConfig:
      return fmt::format(fmt::runtime(kInvalidConfigFormat), text_);
    case Kind::Bind:
      return fmt::format(fmt::runtime(kBindFormat), text_, source_.message());
    case Kind::Internal:
      return fmt::format(fmt::runtime(kInternalFormat), text_);
  }
  // Reached only if kind_ holds none of the enumerators, since each case returns.
  return {};
}

std::string ConnectorError::debug() const {
  switch (kind_) {
    case Kind::InvalidConfig:
      return fmt::format("InvalidConfig({:?})", text_);
    case Kind::Bind:
      return fmt::format("Bind {{ addr: {:?}, source: {:?} }}", text_, source_.message());
    case Kind::Internal:
      return fmt::format("Internal({:?})", text_);
  }
  return {};
}

}  // namespace velk::connectors
