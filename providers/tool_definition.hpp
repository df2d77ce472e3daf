// How a tool describes itself to a model; the adapters copy all three members into requests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zz::providers {

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // JSON-schema object, sent unchanged
};

}  // namespace zz::providers
