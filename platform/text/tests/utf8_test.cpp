/*
 * Checks the UTF-8 helpers: validating and repairing text, cutting it at character boundaries,
 * counting, trimming, lowercasing, and converting single code points. Inputs are written as raw
 * bytes, so malformed sequences can be placed exactly. Repair and single-step decoding share one
 * rule for how many bytes a bad sequence takes up, and both yield U+FFFD for it. An exhaustive
 * pass over the scalar values ties encoder, decoder, validator and UTF-16 count together.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zz::platform::text {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// Repair writes one U+FFFD for the longest start of a sequence that could still have become valid.
// F0 9F 98 is such a start and gives one. C0 can never lead, and 80 may not follow E0, so
// "\xC0\x80" gives two and "\xE0\x80\xAF" three.
TEST(Utf8Test, ValidityAndLossyDecoding) {
  struct Case {
    const char* name;
    std::string input;
    bool valid;
    std::string lossy;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "hello", true, "hello"},
      {"every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"nul is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"truncated 4-byte", "\xF0\x9F\x98", false, r},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98x", false, r + "x"},
      {"truncated 3-byte mid text", "a\xE2\x82z", false, "a" + r + "z"},
      {"overlong 2-byte nul", "\xC0\x80", false, r + r},
      {"overlong 3-byte", "\xE0\x80\xAF", false, r + r + r},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false, r + r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"F5 lead", "\xF5\x80\x80\x80", false, r + r + r + r},
      {"FF byte",
       "a\xFF"
       "b",
       false, "a" + r + "b"},
      {"lone continuation", "\x80", false, r},
      {"continuations", "\x80\xBF\x80", false, r + r + r},
      {"lead then lead", "\xE2\xC3\xA9", false, r + "\xC3\xA9"},
      {"two truncated in a row", "\xE2\x82\xE2\x82", false, r + r},
      {"truncated at the end", "ok\xC3", false, "ok" + r},
      {"valid after invalid", "\xFF\xF0\x9F\x98\x80", false, r + "\xF0\x9F\x98\x80"},
      // Long ASCII runs are checked many bytes at a time: a bad or multi-byte character at each
      // side of such a step, and a truncated one at the very end.
      {"bad byte after 15 ASCII", std::string(15, 'a') + "\xFF" + std::string(20, 'b'), false,
       std::string(15, 'a') + r + std::string(20, 'b')},
      {"bad byte after 16 ASCII", std::string(16, 'a') + "\xFF", false, std::string(16, 'a') + r},
      {"bad byte after 33 ASCII", std::string(33, 'a') + "\x80" + std::string(16, 'c'), false,
       std::string(33, 'a') + r + std::string(16, 'c')},
      {"character across a step", std::string(14, 'a') + "\xE2\x82\xAC" + std::string(40, 'z'),
       true, std::string(14, 'a') + "\xE2\x82\xAC" + std::string(40, 'z')},
      {"truncated after 32 ASCII", std::string(32, 'a') + "\xF0\x9F", false,
       std::string(32, 'a') + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    const std::string out = lossy_utf8(c.input);
    EXPECT_EQ(out, c.lossy);
    // Repaired text must itself be valid, whatever the input was.
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// Index 7 lies inside the emoji, so floor goes back to 6 and ceil on to 10. The end of the text
// counts as a boundary, an index past it does not, yet floor and ceil both clamp such an index to
// the size.
TEST(Utf8Test, CharBoundaries) {
  // "a" (0), "é" (1-2), "€" (3-5), "😀" (6-9); size 10.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    std::size_t i;
    bool boundary;
    std::size_t floor;
    std::size_t ceil;
  };
  const Case cases[] = {
      {0, true, 0, 0},   {1, true, 1, 1},    {2, false, 1, 3},    {3, true, 3, 3},
      {4, false, 3, 6},  {5, false, 3, 6},   {6, true, 6, 6},     {7, false, 6, 10},
      {9, false, 6, 10}, {10, true, 10, 10}, {11, false, 10, 10}, {500, false, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    EXPECT_EQ(is_char_boundary(s, c.i), c.boundary);
    EXPECT_EQ(floor_char_boundary(s, c.i), c.floor);
    EXPECT_EQ(ceil_char_boundary(s, c.i), c.ceil);
  }
  EXPECT_TRUE(is_char_boundary("", 0));
  EXPECT_EQ(floor_char_boundary("", 3), 0u);
  EXPECT_EQ(ceil_char_boundary("", 3), 0u);
}

// The limit counts only the kept bytes of the input. The ellipsis adds three bytes on top, and
// only if something was cut: 600 letters with a limit of 500 give 503 bytes, while exactly 500
// stay unchanged. A character that does not fit whole is dropped, so the cut can be shorter than
// the limit.
TEST(Utf8Test, CutBytes) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string a500(500, 'a');
  // 499 ASCII bytes then "€": byte 500 is inside the euro sign.
  const std::string split_euro = std::string(499, 'a') + "\xE2\x82\xAC" + "tail";
  struct Case {
    const char* name;
    std::string input;
    std::size_t max;
    std::string cut;
    std::string with_ellipsis;
  };
  const Case cases[] = {
      {"600 ascii", std::string(600, 'a'), 500, a500, a500 + ellipsis},
      {"exactly 500", a500, 500, a500, a500},
      {"501 bytes", a500 + "b", 500, a500, a500 + ellipsis},
      {"byte 500 inside a character", split_euro, 500, std::string(499, 'a'),
       std::string(499, 'a') + ellipsis},
      {"shorter", "h\xC3\xA9llo", 500, "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"empty", "", 0, "", ""},
      {"zero limit", "abc", 0, "", ellipsis},
      {"cut before 4-byte", "ab\xF0\x9F\x98\x80", 5, "ab", "ab" + ellipsis},
      {"cut after 4-byte",
       "ab\xF0\x9F\x98\x80"
       "c",
       6, "ab\xF0\x9F\x98\x80", "ab\xF0\x9F\x98\x80" + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_bytes(c.input, c.max), c.cut);
    EXPECT_EQ(cut_bytes_with_ellipsis(c.input, c.max), c.with_ellipsis);
  }
}

TEST(Utf8Test, CountsAndPrefixes) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t code_points;
    std::size_t utf16;
  };
  // A code point above U+FFFF takes two UTF-16 units, so the mixed text has 5 code points but 1 +
  // 1 + 1 + 2 + 1 = 6 units.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "abc", 3, 3},
      {"two-byte", "\xC3\xA9\xC3\xA9", 2, 2},
      {"three-byte", "\xE2\x82\xAC", 1, 1},
      {"four-byte needs a pair", "\xF0\x9F\x98\x80", 1, 2},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_code_points(c.input), c.code_points);
    EXPECT_EQ(count_utf16_units(c.input), c.utf16);
  }

  // Prefix lengths are in code points, not bytes: n = 4 ends after byte 10. An n beyond the text
  // returns all of it.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  struct Prefix {
    std::size_t n;
    std::string expected;
  };
  const Prefix prefixes[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xE2\x82\xAC"},
      {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {5, s},
      {99, s},
  };
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(p.n);
    EXPECT_EQ(first_code_points(s, p.n), p.expected);
  }
}

TEST(Utf8Test, WhiteSpaceProperty) {
  // The values include both ends of the ranges 0x09 to 0x0D and 0x2000 to 0x200A; the second table
  // holds their direct neighbours, which would catch a bound that is off by one.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_unicode_white_space(c));
  }
  // Zero-width space, BOM, Mongolian vowel separator and the C0 controls around TAB..CR are
  // not White_Space even though some libraries trim them.
  const char32_t other[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,    0x21,   0x84,
                            0x86,   0x9F,   0xA1,   0x180E, 0x1FFF,  0x200B, 0x2027,
                            0x202A, 0x2060, 0x3001, 0xFEFF, 0x10FFFF};
  for (char32_t c : other) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_unicode_white_space(c));
  }
}

TEST(Utf8Test, Trim) {
  struct Case {
    const char* name;
    std::string input;
    std::string both;
    std::string start;
    std::string end;
  };
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  const std::string zwsp = "\xE2\x80\x8B";
  // Trimming works on whole characters, not bytes: a lone 0xA0 stays although U+00A0 is white
  // space, since its proper encoding is C2 A0. At the end, the cut-off E3 80 of an ideographic
  // space stays as well and shields the blank before it.
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"only white", " \t\n" + nbsp + ideo, "", "", ""},
      {"ascii", "  a b \r\n", "a b", "a b \r\n", "  a b"},
      {"multibyte white", nbsp + ideo + "x" + nel + "\xE2\x80\xA8", "x", "x" + nel + "\xE2\x80\xA8",
       nbsp + ideo + "x"},
      {"zero-width space stays", zwsp + " x " + zwsp, zwsp + " x " + zwsp, zwsp + " x " + zwsp,
       zwsp + " x " + zwsp},
      {"multibyte content kept", " \xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", " \xC3\xA9"},
      {"invalid bytes are not white", " \xA0 \xC2", "\xA0 \xC2", "\xA0 \xC2", " \xA0 \xC2"},
      {"truncated white at end", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.input), c.both);
    EXPECT_EQ(trim_start_white_space(c.input), c.start);
    EXPECT_EQ(trim_end_white_space(c.input), c.end);
  }
}

TEST(Utf8Test, DecodeAndEncodeRoundTrip) {
  struct Case {
    char32_t c;
    std::string bytes;
  };
  // The pairs sit on each side of the points where the encoded length grows (0x7F/0x80,
  // 0x7FF/0x800, 0xFFFF/0x10000) and on the edges of the surrogate gap.
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    std::string out;
    append_utf8(out, c.c);
    EXPECT_EQ(out, c.bytes);
    // decode_at takes the index by reference and moves it past the character it read, so it must
    // end at the size.
    std::size_t i = 0;
    EXPECT_EQ(decode_at(c.bytes, i), c.c);
    EXPECT_EQ(i, c.bytes.size());
  }
  std::string out;
  // Surrogates and values above 0x10FFFF have no UTF-8 form, so each is written as U+FFFD. The
  // second call appends and leaves the earlier output in place.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, kFffd + kFffd);
}

// Covers all 1'112'064 scalar values. The checks are ASSERTs so that a defect stops at the first
// bad value and does not report a million failures.
TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are skipped because append_utf8 replaces them, so they could not decode to
    // themselves.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(bytes, c);
    std::size_t i = 0;
    ASSERT_TRUE(is_valid_utf8(bytes)) << static_cast<unsigned>(c);
    ASSERT_EQ(decode_at(bytes, i), c);
    ASSERT_EQ(i, bytes.size());
    ASSERT_EQ(count_utf16_units(bytes), c > 0xFFFF ? 2u : 1u);
  }
}

TEST(Utf8Test, DecodeAtInvalidTextAlwaysAdvances) {
  // The maximal subparts, as lossy_utf8 sees them: the loop of a caller always ends.
  const std::string s =
      "\xF0\x9F\x98"
      "a\xED\xA0\x80\xC0";
  // The input is split before 'a' because a hex escape takes in all hex digits that follow, and
  // 'a' is one.
  std::vector<char32_t> got;
  // The loop header has no increment: decode_at alone moves i, and a call that left it in place
  // would never end. The bytes F0 9F 98 are consumed in one step, ED A0 80 in three, which makes
  // six results with 'a' and C0.
  for (std::size_t i = 0; i < s.size();) got.push_back(decode_at(s, i));
  EXPECT_EQ(got, (std::vector<char32_t>{0xFFFD, 'a', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));

  std::size_t i = 0;
  // An index at the end of the text has no character to read and must throw, which is why callers
  // test i < size() first.
  EXPECT_THROW(decode_at("", i), std::out_of_range);
}

// Lowercasing cannot map each code point alone: the capital sigma becomes U+03C3 at the start of
// the word but U+03C2 at its end, so the neighbours decide.
TEST(Utf8Test, LowercaseIsFullUnicode) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Context LENGTH exceeded", "context length exceeded"},
           {"\u00C9COLE", "\u00E9cole"},
           {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // the last sigma takes its final form
           {"", ""},
       }) {
    EXPECT_EQ(lowercase(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zz::platform::text
