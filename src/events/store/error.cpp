#include "events/store/error.hpp"

#include <fmt/format.h>

namespace velk::events {

std::string StoreError::message() const {
  return kind_ == Kind::Connection ? fmt::format("connection error: {}", text_)
                                   : fmt::format("serialization error: {}", text_);
}

}  // namespace velk::events
