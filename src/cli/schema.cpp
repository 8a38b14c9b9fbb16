// `velk schema`: the JSON Schema documents of the configuration kinds.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "config/schema.hpp"

namespace velk::cli {
namespace {

// Prints the JSON Schema of one configuration kind, or of all kinds as one object keyed by kind
// name. run_schema gets each document through schema, which turns an unknown kind into an error
// listing the valid names. The text is built completely before it is written, so a failure leaves
// standard output empty.
std::string kind_list() { return fmt::format("{}", fmt::join(config::kConfigKindNames, ", ")); }

}  // namespace

std::expected<nlohmann::json, std::string> schema(std::string_view kind) {
  auto doc = config::schema_json(kind);
  if (!doc) return std::unexpected(fmt::format("unknown config kind '{}'; expected one of: {}", kind, kind_list()));
  return std::move(*doc);
}

Outcome run_schema(const Schema& cmd) {
  nlohmann::json value;
  // `all` is tested first, so a kind given along with it is ignored; with neither, the command
  // fails and lists the kinds.
  if (cmd.all) {
    value = nlohmann::json::object();
    for (std::string_view kind : config::kConfigKindNames) {
      auto one = schema(kind);
      if (!one) return std::unexpected(one.error());
      value[std::string(kind)] = std::move(*one);
    }
  } else if (!cmd.kind) {
    return std::unexpected(fmt::format("specify a config kind ({}), or use --all", kind_list()));
  } else {
    auto one = schema(*cmd.kind);
    if (!one) return std::unexpected(one.error());
    value = std::move(*one);
  }
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("serialisation error: {}", e.what()));
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

}  // namespace velk::cli
