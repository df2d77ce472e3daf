// UTF-8 helpers: boundaries, lossy decoding, White_Space trimming, code-point counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zz::platform::text {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid subpart replaced by one U+FFFD (the WHATWG / Unicode
// "substitution of maximal subparts" rule). Valid input comes back unchanged.
std::string lossy_utf8(std::string_view s);

// True when byte index `i` of valid UTF-8 text starts a character (or i == s.size()).
bool is_char_boundary(std::string_view s, std::size_t i);

// The largest character boundary <= i (clamped to s.size()).
std::size_t floor_char_boundary(std::string_view s, std::size_t i);
// The smallest character boundary >= i (clamped to s.size()).
std::size_t ceil_char_boundary(std::string_view s, std::size_t i);

// The first bytes of `s` up to the largest character boundary not above max_bytes.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

// Texts of at most max_bytes stay whole; longer ones are cut at the largest boundary not above
// max_bytes and "…" (U+2026) is appended.
std::string cut_bytes_with_ellipsis(std::string_view s, std::size_t max_bytes);

// Number of code points in valid UTF-8 text.
std::size_t count_code_points(std::string_view s);

// The first n code points of valid UTF-8 text (the whole text when it has fewer).
std::string_view first_code_points(std::string_view s, std::size_t n);

// Number of UTF-16 code units the text needs (what a page's string length counts).
std::size_t count_utf16_units(std::string_view s);

// Unicode White_Space property.
// Full Unicode lower-casing, not tailored to any locale (ASCII text takes a short path).
std::string lowercase(std::string_view s);

bool is_unicode_white_space(char32_t c);

// Trim characters with the Unicode White_Space property from both ends / one end.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);

// Decodes one code point at byte index i of valid UTF-8; advances i past it. On invalid text it
// returns U+FFFD and advances past one maximal invalid subpart, so a loop always ends. An index
// at or past the end is a programming error (std::out_of_range).
char32_t decode_at(std::string_view s, std::size_t& i);

// Appends the UTF-8 encoding of c (a scalar value) to out; a surrogate or a value above U+10FFFF
// appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The same encoding written at `out`, which has room for four bytes; returns the end of what it
// wrote. Inline for decoders that fill a buffer of their own.
inline char* write_utf8(char* out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace zz::platform::text
