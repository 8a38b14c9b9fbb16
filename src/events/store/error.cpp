/*
 * Turns a StoreError into display text; File and Chain break out of the switch to the final
 * return, which adds no prefix.
 */
#include "events/store/error.hpp"

#include <fmt/format.h>

namespace velk::events {

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::Connection: return fmt::format("connection error: {}", text_);
    case Kind::Serialization: return fmt::format("serialization error: {}", text_);
    case Kind::File:
    case Kind::Chain: break;
  }
  return text_;
}

}  // namespace velk::events
