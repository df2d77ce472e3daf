// Standard base64 (RFC 4648 section 4, "=" padding) that accepts only the canonical form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zz::platform::text {

// Always padded.
std::string base64_encode(std::span<const std::uint8_t> data);

// Only the canonical padded text decodes: a length that is a multiple of four, exactly the
// padding the data length calls for, no character outside the alphabet (no whitespace, no
// URL-safe letters), and zero in the unused low bits of the last symbol. The whole text is
// consumed. Anything else yields nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zz::platform::text
