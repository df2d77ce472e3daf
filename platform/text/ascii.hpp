// ASCII-only case and hex helpers for protocol text (header names, hosts, schemes, escapes),
// where case rules of any locale or of Unicode must not apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zz::platform::text {

// Space, tab, line feed, carriage return, form feed and vertical tab: what "C" isspace counts.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `s` without ASCII spaces at either end: for protocol texts (header lines and values) and
// names typed by the user (key combinations), where a Unicode space is a character, not a blank.
constexpr std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The value of one hex digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the digit `c` in a number of `base` (8, 10 or 16): a decimal digit's value even
// past the base, a hex letter's only in base 16; else `base`, so that `< base` tests for a digit.
constexpr int digit_value(char c, int base) {
  const int d = hex_value(c);
  if (d < 0 || (d >= 10 && base != 16)) return base;
  return d;
}

// The value of the four hex digits `s` begins with (a \uXXXX escape), or nothing.
constexpr std::optional<std::uint32_t> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace zz::platform::text
