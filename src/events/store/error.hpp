// The error of every event store operation and of the store openers.
#pragma once

#include <expected>
#include <string>

namespace velk::events {

class StoreError {
 public:
  // Connection: the database layer, a lost job, a refusal. Serialization: an
  // event's JSON text. File: the store's file or folder cannot be used as a
  // store (a read-only folder, a file that is no SQLite database), said with
  // its path. Chain: a stream's hash chain is broken at a stored row.
  enum class Kind { Connection, Serialization, File, Chain };

  static StoreError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static StoreError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static StoreError file(std::string text) { return {Kind::File, std::move(text)}; }
  static StoreError chain(std::string text) { return {Kind::Chain, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text: the database layer's, the JSON writer's or reader's
  // message, a refusal, what is wrong with the store's file or a hash-chain
  // break.
  const std::string& text() const { return text_; }
  // "connection error: {}" or "serialization error: {}"; the text alone for
  // File and Chain, which say what is wrong in their own words.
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
