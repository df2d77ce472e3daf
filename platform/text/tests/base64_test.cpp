/*
 * Checks that encoding bytes as padded Base64 and decoding the text gives the bytes back, and that
 * the decoder refuses any other spelling. Tables of known pairs fix the exact text, while
 * generated data covers the byte values and tail lengths.
 */
#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

namespace zz::platform::text {
namespace {

// Each char is converted to an unsigned byte modulo 256, so '\xfb' becomes 0xFB even where char is
// signed.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string_view plain;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {"\xfb\xff", "+/8="},
      {std::string_view("\x80\x00\x01\xfe", 4), "gAAB/g=="},
      // Long enough for six bytes at a time, with each length of tail after them.
      {"foobarfo", "Zm9vYmFyZm8="},
      {"foobarfoo", "Zm9vYmFyZm9v"},
      {"foobarfoob", "Zm9vYmFyZm9vYg=="},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "//////////////////8="},
      {"The quick brown fox jumps over the lazy dog",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes(c.plain));
  }
  // 256 bytes are 85 groups of three and one left over, so this text also ends in "==".
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  // Every length up to a few strides: the text has its length and decodes to the bytes.
  std::vector<std::uint8_t> data;
  // The push at the end of the body keeps data at exactly n bytes here; the values wrap modulo
  // 256: 200, then 297 - 256 = 41.
  for (std::size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), base64_encoded_size(n));
    EXPECT_EQ(base64_decode(text), data);
    data.push_back(static_cast<std::uint8_t>(n * 97 + 200));
  }
}

// A byte sequence has one accepted text. In "Zh==" the 'h' is 33 (100001), whose low four bits
// belong to no byte and must be zero, as in 'g' (100000).
TEST(Base64, RefusesEveryNonCanonicalText) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"padding removed", "Zg"},
      {"one padding short", "Zg="},
      {"length not a multiple of four", "Zm9vY"},
      {"too much padding", "Zm8=="},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"padding in the middle", "Zg==Zm8="},
      {"line break", "Zm9v\nYmFy"},
      {"trailing line break", "Zm9v\n"},
      {"space", "Zm9v Ym=="},
      {"url-safe minus", "-_-_"},
      {"non-zero unused bits, one byte", "Zh=="},
      {"non-zero unused bits, two bytes", "Zm9="},
      {"nul byte", std::string_view("Zm9\0", 4)},
      {"non-ASCII", "Zm\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base64_decode(c.text).has_value());
  }
}

}  // namespace
}  // namespace zz::platform::text
