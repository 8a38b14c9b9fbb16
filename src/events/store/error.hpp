// The error of every event store operation and of the store openers.
#pragma once

#include <expected>
#include <string>

namespace velk::events {

class StoreError {
 public:
  enum class Kind { Connection, Serialization };

  static StoreError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static StoreError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text: the database layer's, the JSON writer's or reader's
  // message, a refusal or a hash-chain break.
  const std::string& text() const { return text_; }
  // "connection error: {}" or "serialization error: {}".
  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace velk::events
