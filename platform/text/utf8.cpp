#include "platform/text/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/text/ascii.hpp"

namespace zz::platform::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts, and the range its second byte must fall in
// (the narrower ranges exclude overlongs, surrogates and values above U+10FFFF). 0 = no lead.
struct Lead {
  int length;
  unsigned char second_lo;
  unsigned char second_hi;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes at s[i] belong to one well-formed character, or, when they do not form one,
// -(the length of the maximal invalid subpart there), which is always at least 1.
int scan_char(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const Lead lead = lead_of(b);
  if (lead.length == 1) return 1;
  if (lead.length == 0) return -1;
  for (int k = 1; k < lead.length; ++k) {
    if (i + k >= s.size()) return -k;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo = k == 1 ? lead.second_lo : 0x80;
    const unsigned char hi = k == 1 ? lead.second_hi : 0xBF;
    if (c < lo || c > hi) return -k;
  }
  return lead.length;
}

// The index of the first byte that does not start a well-formed character, or s.size().
std::size_t first_invalid(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, the bulk of most texts, sixteen bytes a step.
    while (i + 16 <= s.size()) {
      std::uint64_t w[2];
      std::memcpy(w, s.data() + i, 16);
      if (((w[0] | w[1]) & kHighBits) != 0) break;
      i += 16;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const int n = scan_char(s, i);
    if (n < 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

// The start of the character that ends just before byte `end` (end > 0).
std::size_t previous_char_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  // A character has at most 3 continuation bytes; stop there so invalid text stays cheap.
  for (int steps = 0; steps < 3 && i > 0 && is_continuation(static_cast<unsigned char>(s[i]));
       ++steps) {
    --i;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return first_invalid(s) == s.size(); }

std::string lossy_utf8(std::string_view s) {
  std::size_t i = first_invalid(s);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    const int n = scan_char(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i == s.size()) return true;
  if (i > s.size()) return false;
  return !is_continuation(static_cast<unsigned char>(s[i]));
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return i;
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i < s.size() && !is_char_boundary(s, i)) ++i;
  return i;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string cut_bytes_with_ellipsis(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(cut_bytes(s, max_bytes));
  out.append(kEllipsis);
  return out;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

std::size_t count_utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!is_continuation(b)) ++n;
    if (b >= 0xF0) ++n;  // above U+FFFF: a surrogate pair
  }
  return n;
}

bool is_unicode_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c < 0x80) return c == 0x20;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_unicode_white_space(decode_at(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = previous_char_start(s, end);
    std::size_t next = start;
    // A character decoded from `start` must end exactly at `end`, or the bytes are not one
    // white-space character (invalid text stays as it is).
    if (!is_unicode_white_space(decode_at(s, next)) || next != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_end_white_space(trim_start_white_space(s));
}

char32_t decode_at(std::string_view s, std::size_t& i) {
  if (i >= s.size()) throw std::out_of_range("decode_at: index at or past the end of the text");
  const int n = scan_char(s, i);
  if (n < 0) {
    i += static_cast<std::size_t>(-n);
    return 0xFFFD;
  }
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t c;
  switch (n) {
    case 1:
      c = b0;
      break;
    case 2:
      c = (char32_t{b0} & 0x1F) << 6;
      break;
    case 3:
      c = (char32_t{b0} & 0x0F) << 12;
      break;
    default:
      c = (char32_t{b0} & 0x07) << 18;
      break;
  }
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    c |= (char32_t{b} & 0x3F) << (6 * (n - 1 - k));
  }
  i += static_cast<std::size_t>(n);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, write_utf8(bytes, c));
}

std::string lowercase(std::string_view s) {
  bool ascii = true;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace zz::platform::text
