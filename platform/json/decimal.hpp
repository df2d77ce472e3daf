// Decimal to double: the value nearest to a decimal significand times a power of ten, rounded
// to even on a tie, as strtod and std::from_chars give it.
#pragma once

#include <cstdint>
#include <optional>

namespace zz::platform::json::detail {

// The double nearest to w * 10^q, when it can be decided from w and q alone quickly: w exact
// and not beyond 2^53 with a small power (one correctly rounded operation), or a 128-bit
// product that leaves no doubt about the rounding and a normal result. Nullopt otherwise (a
// result near a tie, subnormal or out of range), and the caller converts the text itself.
std::optional<double> exact_double(std::uint64_t w, std::int64_t q, bool negative);

}  // namespace zz::platform::json::detail
