// Unicode character classes spelled out for RE2, whose \w, \s and \b are ASCII-only: the word
// characters of UTS #18 (Alphabetic, marks, decimal digits, connector punctuation, join
// controls) and White_Space.
#pragma once

#include <string>
#include <string_view>

namespace zz::tools {

// The members of each class, without brackets, so they also go inside another class.
// Alphabetic is the letters, letter numbers and Other_Alphabetic; the last is all marks apart
// from the circled and squared Latin letters listed here.
inline constexpr std::string_view kUnicodeWordItems =
    R"(\pL\p{Nl}\pM\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149})"
    R"(\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";
inline constexpr std::string_view kUnicodeSpaceItems =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// "[items]", or "[^items]" when negated.
inline std::string re2_class(std::string_view items, bool negated = false) {
  return std::string(negated ? "[^" : "[") + std::string(items) + "]";
}

// The word class as one RE2 class, for a test to check against the Unicode character database.
inline std::string unicode_word_class() { return re2_class(kUnicodeWordItems); }

}  // namespace zz::tools
