// Free JSON values from and to provider wire text: nlohmann values (keys sorted), compact text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::providers {

// One JSON value, blanks around it allowed; on failure the strict reader's message, which ends
// with the line and column of the fault.
Result<nlohmann::json, std::string> parse_free_json(std::string_view text);

// Compact text, members in ascending key order; invalid UTF-8 in strings becomes U+FFFD.
std::string write_free_json(const nlohmann::json& value);

}  // namespace zz::providers
