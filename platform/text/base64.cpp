#include "platform/text/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace zz::platform::text {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kTable = make_table();

// The two characters of every 12-bit value, in output order: three bytes then take two lookups
// instead of four (a screenshot's text is megabytes long).
struct Pairs {
  std::array<std::array<char, 2>, 4096> pair{};
  constexpr Pairs() {
    for (std::size_t v = 0; v < pair.size(); ++v) {
      pair[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    }
  }
};
constexpr Pairs kPairs;

}  // namespace

void base64_encode_into(std::span<const std::uint8_t> data, char* out) {
  std::size_t i = 0;
  const auto& pairs = kPairs.pair;
  // Six bytes at a time from one 8-byte load, while eight bytes remain to load.
  for (; i + 8 <= data.size(); i += 6, out += 8) {
    std::uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(out, pairs[(v >> 52) & 0xfff].data(), 2);
    std::memcpy(out + 2, pairs[(v >> 40) & 0xfff].data(), 2);
    std::memcpy(out + 4, pairs[(v >> 28) & 0xfff].data(), 2);
    std::memcpy(out + 6, pairs[(v >> 16) & 0xfff].data(), 2);
  }
  for (; i + 3 <= data.size(); i += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    std::memcpy(out, pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, pairs[v & 0xfff].data(), 2);
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out(base64_encoded_size(data.size()), '\0');
  base64_encode_into(data, out.data());
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t symbols = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return std::nullopt;  // also "=" before the final padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // What is left over must be the unused low bits of the last symbol, and they must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace zz::platform::text
