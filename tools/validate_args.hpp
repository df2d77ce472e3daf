// The check of a tool call's arguments against the small JSON-schema subset the tools use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zz::tools {

// Checks top-level "required", "additionalProperties" (false only), and each known member's
// "type", "enum", "maximum" and "minimum". Absent when the arguments pass; otherwise the first
// problem as one sentence. A malformed schema only checks less.
std::optional<std::string> validate_args(const nlohmann::json& schema, const nlohmann::json& args);

// JSON equality that keeps number forms apart: 1, -1 and 1.0 are three different kinds, so
// 1 != 1.0 (nlohmann's own == treats them as equal).
bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b);

// A double in the shortest text that reads back as the same value, without exponent and
// without a fraction when whole: 1 -> "1", 0.5 -> "0.5", 1e21 -> "1000000000000000000000".
std::string plain_double_text(double d);

// The argument as a non-negative integer, whatever form the JSON number is held in.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v);

}  // namespace zz::tools
