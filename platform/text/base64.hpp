// Standard base64 (RFC 4648 section 4, "=" padding) that accepts only the canonical form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zz::platform::text {

// Always padded.
std::string base64_encode(std::span<const std::uint8_t> data);

// The length of the text of `bytes` bytes, padding included.
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// The text of `data` into out[0, base64_encoded_size(data.size())). Encoding a long text in parts
// at once: parts cut at multiples of three bytes write the text of the whole.
void base64_encode_into(std::span<const std::uint8_t> data, char* out);

// Only the canonical padded text decodes: a length that is a multiple of four, exactly the
// padding the data length calls for, no character outside the alphabet (no whitespace, no
// URL-safe letters), and zero in the unused low bits of the last symbol. The whole text is
// consumed. Anything else yields nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zz::platform::text
