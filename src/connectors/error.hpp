// The error of connectors and outputs: a refused configuration, a listener
// that could not be bound, or an internal failure.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace velk::connectors {

inline constexpr std::string_view kInvalidConfigFormat = "invalid configuration: {}";
inline constexpr std::string_view kBindFormat = "failed to bind listener on {}: {}";
inline constexpr std::string_view kInternalFormat = "internal error: {}";

class ConnectorError {
 public:
  enum class Kind { InvalidConfig, Bind, Internal };

  static ConnectorError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text), {}}; }
  // `addr` is the listen address; `source` the operating system's error.
  static ConnectorError bind(std::string addr, std::error_code source) {
    return {Kind::Bind, std::move(addr), source};
  }
  static ConnectorError internal(std::string text) { return {Kind::Internal, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  // The text of InvalidConfig and Internal; the address of Bind.
  const std::string& text() const { return text_; }
  const std::string& addr() const { return text_; }
  // The underlying cause: the I/O error of Bind, empty otherwise.
  const std::error_code& source() const { return source_; }

  // "invalid configuration: {}", "failed to bind listener on {}: {}" or
  // "internal error: {}".
  std::string message() const;
  // The variant's name with its fields, e.g. `Bind { addr: "...", source: ... }`.
  std::string debug() const;

  bool operator==(const ConnectorError&) const = default;

 private:
  ConnectorError(Kind k, std::string t, std::error_code s) : kind_(k), text_(std::move(t)), source_(s) {}
  Kind kind_;
  std::string text_;
  std::error_code source_;
};

}  // namespace velk::connectors
