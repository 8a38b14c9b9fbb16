#include "llm/wire_json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace velk::llm::wire {

using json = nlohmann::json;

std::string write_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velk::llm::wire
