// The placeholders of a step filled in: "${inputs.NAME}" and
// "${steps.ID.output}" in a tool step's arguments and an agent step's task.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/yaml.hpp"

namespace velk::handlers {

// A tool step's YAML arguments as JSON, with "${inputs.NAME}" and
// "${steps.ID.output}" replaced in every string value.
nlohmann::json substitute_step_args(const config::YamlValue& args, const std::map<std::string, std::string>& inputs,
                                    const std::map<std::string, std::string>& outputs);

// An agent step's task text: inputs, then the outputs of earlier steps cut
// to 2000 bytes.
std::string substitute_task(std::string_view task, const std::map<std::string, std::string>& inputs,
                            const std::map<std::string, std::string>& outputs);

}  // namespace velk::handlers
