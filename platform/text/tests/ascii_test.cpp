#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zz::platform::text {
namespace {

// Only A-Z and a-z change case: bytes of UTF-8 text and punctuation next to the letters in the
// code table ('@', '[', '`', '{') stay as they are.
TEST(AsciiTest, CaseAndComparison) {
  EXPECT_EQ(ascii_lower("Content-Type: X@[`{AZ]"), "content-type: x@[`{az]");
  EXPECT_EQ(ascii_upper("bash -lc az@[`{"), "BASH -LC AZ@[`{");
  EXPECT_EQ(ascii_lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"LOCALHOST", "localhost", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
}

TEST(AsciiTest, HexDigitsAndFourDigitEscapes) {
  struct Digit {
    char c;
    int value;
  };
  const Digit digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},   {'A', 10},
                          {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},   {':', -1},
                          {'@', -1}, {'`', -1}, {' ', -1}, {'\xEF', -1}};
  for (const Digit& d : digits) {
    SCOPED_TRACE(std::string(1, d.c));
    EXPECT_EQ(hex_value(d.c), d.value);
  }

  struct Case {
    const char* input;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"0041", 0x41},         {"d83D", 0xD83D},       {"FFFF", 0xFFFF},
      {"00e9 rest", 0xE9},    {"123", std::nullopt},  {"", std::nullopt},
      {"12g4", std::nullopt}, {"-123", std::nullopt}, {" 123", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hex4(c.input), c.value);
  }
}

// A digit past an octal base keeps its value for the caller's `< base` test; letters count
// only in base 16.
TEST(AsciiTest, DigitValuesInABase) {
  struct Case {
    char c;
    int base;
    int value;
  };
  const Case cases[] = {{'7', 8, 7},   {'8', 8, 8},     {'9', 10, 9},  {'a', 10, 10},
                        {'a', 16, 10}, {'F', 16, 15},   {'g', 16, 16}, {'z', 8, 8},
                        {'/', 16, 16}, {'\xEF', 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c) + " base " + std::to_string(c.base));
    EXPECT_EQ(digit_value(c.c, c.base), c.value);
  }
}

// Only ASCII blanks go: a no-break space or an ideographic space is text, as is anything inside.
TEST(AsciiTest, TrimAsciiSpace) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"all blank", " \t\r\n\f\v", ""},
      {"a header value", "  text/html; charset=utf-8\r\n", "text/html; charset=utf-8"},
      {"inner blanks stay", "\tCtrl + X ", "Ctrl + X"},
      {"no-break space stays", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"ideographic space stays", "\xE3\x80\x80x", "\xE3\x80\x80x"},
      {"NUL is no blank", std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_ascii_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace zz::platform::text
