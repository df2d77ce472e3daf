// Generated cases for the text parser, each checked against a reference that does not share
// its code: strtod for numbers, an encoder of our own for strings, nlohmann's parser and our
// writer for whole documents.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/json/document.hpp"
#include "platform/json/write.hpp"

namespace zz::platform::json {
namespace {

// Lets doubles be compared by representation: 0.0 == -0.0 holds, but their bits differ. memcpy
// does this without breaking the aliasing rules.
std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The inverse of bits_of. Random bits may give an infinity or a NaN, so callers test with isfinite
// or clear bits that could lead there.
double double_of(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

std::string printed(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// A number's text read alone, inside an array and as a member, each against strtod.
void expect_number_as_strtod(const std::string& text) {
  SCOPED_TRACE(text);
  errno = 0;
  const double expected = std::strtod(text.c_str(), nullptr);
  // Only overflow must be refused. A number too small for a double is no failure: 1e-400 reads as
  // zero in both.
  const bool overflow = std::isinf(expected);
  // The number is ended in turn by the end of the text, by a bracket and by a comma, since a
  // scanner has to stop correctly at each.
  for (const std::string& doc : {text, "[" + text + "]", "{\"n\":" + text + ",\"m\":1}"}) {
    auto parsed = Document::parse(doc);
    if (overflow) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().message.find("number out of range"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    Value v = parsed->root();
    // Unwraps whichever container was used; the bare number passes both tests unchanged.
    if (v.is_array()) v = v.element(0);
    if (v.is_object()) v = v.member(0);
    if (v.kind() == Kind::unsigned_int) {
      EXPECT_EQ(static_cast<double>(v.as_unsigned()), expected);
      // The comparison as doubles cannot tell neighbours above 2^53 apart, such as
      // 9007199254740992 and 9007199254740993, so the integer is also compared digit for digit.
      EXPECT_EQ(std::strtoull(text.c_str(), nullptr, 10), v.as_unsigned());
      continue;
    }
    if (v.kind() == Kind::signed_int) {
      EXPECT_EQ(std::strtoll(text.c_str(), nullptr, 10), v.as_signed());
      continue;
    }
    ASSERT_EQ(v.kind(), Kind::floating);
    // Compared by bits, so a lost minus sign on zero or an error in the last place shows up.
    EXPECT_EQ(bits_of(v.as_double()), bits_of(expected))
        << printed("%.17g against %.17g", v.as_double(), expected);
  }
}

TEST(Generated, RandomDoublesReadAsStrtodReadsThem) {
  // A fixed seed makes each run produce the same numbers, so a failure can be repeated.
  std::mt19937_64 rng(75);
  for (int i = 0; i < 20000; ++i) {
    // Every finite bit pattern is as likely: subnormals, huge and tiny exponents included.
    double d = double_of(rng());
    // About one pattern in 2048 has all exponent bits set and is an infinity or a NaN, which JSON
    // cannot write.
    if (!std::isfinite(d)) continue;
    char shortest[64];
    // to_chars adds no terminating zero, so the text is built from the two pointers.
    const auto [end, ec] = std::to_chars(shortest, shortest + sizeof shortest, d);
    ASSERT_EQ(ec, std::errc());
    expect_number_as_strtod(std::string(shortest, end));
    // Seventeen significant digits are enough to identify any double, so this text must lead back
    // to d.
    expect_number_as_strtod(printed("%.17g", d));
    // Zero to 24 digits after the point: the short ones name a different double than d, the long
    // ones carry more digits than a double needs. Either way the reference is strtod on the same
    // text.
    expect_number_as_strtod(printed("%.*e", static_cast<int>(rng() % 25), d));
  }
  // Values as programs print them: a few digits, moderate exponents.
  for (int i = 0; i < 20000; ++i) {
    const double d =
        std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 60);
    // One to 18 significant digits. %g drops trailing zeros and the point where it can, so some of
    // these are plain integers and take the integer path.
    expect_number_as_strtod(printed("%.*g", 1 + static_cast<int>(rng() % 18), d));
    // With zero decimals this also prints an integer; with up to 19 it gives small values a long
    // run of zeros after the point.
    expect_number_as_strtod(printed("%.*f", static_cast<int>(rng() % 20), d));
  }
}

// Numbers built digit by digit: any count of digits, the point anywhere, any exponent.
TEST(Generated, RandomDecimalTextsReadAsStrtodReadsThem) {
  std::mt19937_64 rng(7575);
  for (int i = 0; i < 30000; ++i) {
    std::string t;
    if (rng() % 3 == 0) t += '-';
    // Mostly up to 20 digits, the length of the largest uint64_t, and in a quarter of the cases up
    // to 40, so that both integers and digits beyond 64 bits occur.
    const int digits = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 40 : 20));
    std::string ds;
    for (int k = 0; k < digits; ++k) ds += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 == 0) ds = std::string(rng() % 6, '0') + ds;  // leading zeros in a fraction
    // Both ends are possible: 0 leaves the whole part empty, ds.size() leaves the fraction empty.
    const std::size_t point = rng() % (ds.size() + 1);
    std::string whole = ds.substr(0, point);
    std::string fraction = ds.substr(point);
    // JSON allows no leading zeros. Digits "0072" split at 3 give "007" and "2", which become
    // "7.2". If all are zeros, find_first_not_of gives npos, everything is erased and the next
    // line puts a single "0" back.
    whole.erase(0, whole.find_first_not_of('0'));
    t += whole.empty() ? "0" : whole;
    // The point is written only with digits after it, since "7." is not JSON. One time in five the
    // fraction is dropped, which leaves an integer or an integer with an exponent.
    if (!fraction.empty() && rng() % 5 != 0) t += "." + fraction;
    if (rng() % 2 == 0) {
      t += rng() % 2 == 0 ? 'e' : 'E';
      // 0 means no sign, so "e5", "e+5" and "e-5" all occur.
      const int sign = static_cast<int>(rng() % 3);
      if (sign == 1) t += '+';
      if (sign == 2) t += '-';
      // A third of the exponents range up to 399, far enough to overflow a double and, with a
      // minus sign, to underflow to zero.
      t += std::to_string(rng() % (rng() % 3 == 0 ? 400 : 40));
    }
    expect_number_as_strtod(t);
  }
}

TEST(Generated, BoundaryNumbersReadAsStrtodReadsThem) {
  // Edges picked by hand: zeros with huge exponents, 2^53 and its neighbour, the ends of the
  // 64-bit integers and one step past them, where only a double can hold the value, and the
  // smallest and largest doubles. The last three are 1 + 2^-53, exactly halfway between 1 and the
  // next double, and the same text with its last digit one lower and one higher.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.0",
                                    "-0.0",
                                    "0e0",
                                    "0e-999999",
                                    "0.000e999999",
                                    "1e22",
                                    "1e23",
                                    "9e22",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "9007199254740993.0",
                                    "9007199254740992e1",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "-9223372036854775808",
                                    "-9223372036854775809",
                                    "123456789012345678901234567890",
                                    "0.1",
                                    "0.2",
                                    "0.3",
                                    "2.2250738585072011e-308",
                                    "2.2250738585072014e-308",
                                    "4.9406564584124654e-324",
                                    "2.4703282292062328e-324",
                                    "2.4703282292062327e-324",
                                    "1.7976931348623157e308",
                                    "1.7976931348623158e308",
                                    "1.7976931348623159e308",
                                    "1e308",
                                    "1e309",
                                    "-1e309",
                                    "1e-324",
                                    "1e-325",
                                    "1e-400",
                                    "1e400",
                                    "5e-324",
                                    "3e-324",
                                    "0.000000000000000000000000000000000000000000001",
                                    "1e-1000000",
                                    "1e+1000000",
                                    "100000000000000000000000e-23",
                                    "7.2057594037927933e16",
                                    "3.0517578125e-05",
                                    "1.00000000000000011102230246251565404236316680908203125",
                                    "1.00000000000000011102230246251565404236316680908203124",
                                    "1.00000000000000011102230246251565404236316680908203126"};
  // Around every power of two and ten a double reaches: the value, its neighbours and their
  // midpoints (ties go to even), written exactly and cut short.
  for (int e = -1074; e <= 1023; e += 7) texts.push_back(printed("%.17g", std::ldexp(1.0, e)));
  // Runs from below the smallest subnormal, where the result is zero, up to the largest power of
  // ten that is finite.
  for (int e = -325; e <= 308; ++e) texts.push_back("1e" + std::to_string(e));
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    // The shift clears the sign and the top exponent bit, so a lies between 0 and 2.
    const double a = double_of(rng() >> 2);  // positive, finite
    const double b = std::nextafter(a, INFINITY);
    if (!std::isfinite(b)) continue;
    const long double mid = (static_cast<long double>(a) + b) / 2;  // exact in long double
    texts.push_back(printed("%.80Le", mid));
    // Cutting the midpoint short moves the text off the tie, to one side or the other, and the
    // result has to follow the text as written.
    for (int digits : {16, 17, 18, 20, 25}) texts.push_back(printed("%.*Le", digits, mid));
  }
  for (const std::string& t : texts) expect_number_as_strtod(t);
}

// A code point's UTF-8 bytes, by our own encoder.
std::string utf8_of(char32_t c) {
  std::string s;
  // The lead byte's high bits give the length and each later byte carries six bits. U+00E9 becomes
  // 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. Surrogates are not checked for, so callers must not
  // pass them.
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

char32_t random_code_point(std::mt19937_64& rng) {
  // Picks the encoded length first and the character second, so that one-, two-, three- and
  // four-byte forms all turn up often. Drawn evenly over all code points, nearly everything would
  // take four bytes.
  switch (rng() % 6) {
    case 0:
      return static_cast<char32_t>(rng() % 0x20);  // controls
    case 1:
    case 2:
      return static_cast<char32_t>(0x20 + rng() % 0x60);
    case 3:
      return static_cast<char32_t>(0x80 + rng() % 0x780);
    case 4: {
      char32_t c = static_cast<char32_t>(0x800 + rng() % 0xF800);
      // A surrogate is moved up by 0x800, past the end of their range: 0xD800 becomes 0xE000.
      return c >= 0xD800 && c <= 0xDFFF ? c + 0x800 : c;  // CJK, symbols; no surrogates
    }
    default:
      return static_cast<char32_t>(0x10000 + rng() % 0x100000);  // emoji and beyond
  }
}

// The JSON form of one code point, in one of the ways a writer may choose.
std::string escaped(char32_t c, std::mt19937_64& rng) {
  // Four hex digits hold values up to 0xFFFF; larger code points are split in two at the end of
  // this function.
  const auto u4 = [](unsigned v) { return printed("\\u%04X", v); };
  // A quote or a backslash has to be escaped one way or the other, because raw it would end the
  // string or start an escape.
  if (c == '"') return rng() % 2 ? "\\\"" : u4(c);
  if (c == '\\') return rng() % 2 ? "\\\\" : u4(c);
  const char* shorts[] = {"\\b", "\\f", "\\n", "\\r", "\\t"};
  const char32_t short_of[] = {'\b', '\f', '\n', '\r', '\t'};
  for (int k = 0; k < 5; ++k) {
    if (c == short_of[k] && rng() % 2) return shorts[k];
  }
  // Upper and lower case hex digits are both used, so the parser has to take either.
  if (c < 0x20) return rng() % 2 ? u4(c) : printed("\\u%04x", static_cast<unsigned>(c));
  if (c == '/' && rng() % 2) return "\\/";
  if (rng() % 3 != 0) return utf8_of(c);
  if (c < 0x10000) return u4(c);
  // Splits the 20 bits left after subtracting 0x10000 into a surrogate pair. For U+1F600 v is
  // 0xF600, the high half is D800 + 3D = D83D and the low half DC00 + 200 = DE00.
  const char32_t v = c - 0x10000;
  return u4(0xD800 + (v >> 10)) + u4(0xDC00 + (v & 0x3FF));
}

TEST(Generated, RandomStringsWithEveryEscapeReadByteExact) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 4000; ++i) {
    // Lengths cross the copy blocks and the size at which a string is kept on its own.
    const std::size_t count = i % 50 == 0 ? 1000 + rng() % 4000 : rng() % 70;
    // `expected` and `text` grow from the same code points: one holds the plain bytes, the other a
    // form that must decode to them.
    std::string expected;
    std::string text = "\"";
    for (std::size_t k = 0; k < count; ++k) {
      const char32_t c = random_code_point(rng);
      expected += utf8_of(c);
      text += escaped(c, rng);
    }
    text += "\"";
    SCOPED_TRACE(text);
    // The string stands alone, twice in one array and as a key. The pair shows that storing the
    // second does not disturb the first.
    for (const std::string& doc : {text, "[" + text + "," + text + "]", "{" + text + ":1}"}) {
      auto parsed = Document::parse(doc);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      const Value v = parsed->root();
      if (v.is_array()) {
        EXPECT_EQ(v.element(0).as_string(), expected);
        EXPECT_EQ(v.element(1).as_string(), expected);
      } else if (v.is_object()) {
        EXPECT_EQ(v.key(0), expected);
      } else {
        EXPECT_EQ(v.as_string(), expected);
      }
    }
    // nlohmann's parser reads it the same.
    EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), expected);
  }
}

// Byte sequences that start no well-formed UTF-8 character at their first byte.
std::vector<std::string> invalid_sequences() {
  // An entry must be broken at its own first byte even when a letter, a backslash or a quote
  // follows, because the test below works out the expected column from that byte.
  return {"\x80",
          "\xBF",
          "\xC0\xAF",
          "\xC1\xBF",
          "\xC2",
          "\xC2\x41",
          "\xE0\x80\x80",
          "\xE0\x9F\xBF",
          "\xED\xA0\x80",
          "\xED\xBF\xBF",
          "\xE3\x81",
          "\xE3\x41\x81",
          "\xF0\x80\x80\x80",
          "\xF0\x8F\xBF\xBF",
          "\xF4\x90\x80\x80",
          "\xF5\x80\x80\x80",
          "\xF8",
          "\xFF",
          "\xFE",
          "\xF0\x9F\x98",
          "\xF0\x9F\x41\x80"};
}

TEST(Generated, InvalidUtf8AnywhereInAStringIsRefusedWhereItStands) {
  std::mt19937_64 rng(99);
  const auto bad = invalid_sequences();
  for (int i = 0; i < 4000; ++i) {
    std::string before;
    const std::size_t count = rng() % 60;
    for (std::size_t k = 0; k < count; ++k) {
      char32_t c = random_code_point(rng);
      // These characters may not stand raw in a string, and one of them would fail or end it
      // before the bad bytes are reached.
      if (c < 0x20 || c == '"' || c == '\\') c = 'a';
      before += utf8_of(c);
    }
    const std::string& b = bad[rng() % bad.size()];
    // Then plain bytes, an escape or at once the closing quote, so a cut character meets each.
    const std::string tails[] = {"", std::string(rng() % 40, 'x'),
                                 "\\n" + std::string(rng() % 20, 'y'), "\\u00e9z"};
    const std::string after = tails[rng() % 4];
    const std::string prefix = rng() % 2 ? "[\"" : "{\"k\":\"";
    // The closing bracket is chosen by the prefix, so the bad bytes are the only fault in the
    // text.
    const std::string text = prefix + before + b + after + "\"" + (prefix[0] == '[' ? "]" : "}");
    SCOPED_TRACE(text);
    const auto parsed = Document::parse(text);
    ASSERT_FALSE(parsed.ok());
    // The column is the one of the first byte that starts no well-formed character.
    const std::size_t column = prefix.size() + before.size() + 1;
    // Columns count bytes from 1, not characters: after the prefix [" and two characters of three
    // bytes each, the bad byte is at 2 + 6 + 1 = 9.
    EXPECT_EQ(parsed.error().message,
              "invalid unicode code point at line 1 column " + std::to_string(column));
    EXPECT_FALSE(nlohmann::json::accept(text));
  }
}

TEST(Generated, ControlBytesInAStringAreRefusedWhereTheyStand) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::string before;
    // Each of these characters takes two bytes, so a column counted in characters would come out
    // too small.
    for (std::size_t k = rng() % 50; k > 0; --k) before += utf8_of(0x400 + rng() % 50);
    // Zero is among them. The text is a std::string with its own length, so a zero byte does not
    // end it early.
    const char control = static_cast<char>(rng() % 0x20);
    const std::string text = "[\"" + before + control + "tail\"]";
    const auto parsed = Document::parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message,
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(2 + before.size() + 1));
  }
}

nlohmann::json random_value(std::mt19937_64& rng, int depth) {
  // Beyond depth 6 only the six scalar picks are left, which ends the recursion: containers open
  // at depths 0 to 6 and hold nothing but scalars at 7.
  const int pick = static_cast<int>(rng() % (depth > 6 ? 6 : 8));
  switch (pick) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // Shifting by a random count spreads the values over all magnitudes; without it nearly all
      // would have close to 20 digits.
      return rng() >> (rng() % 64);
    case 3:
      // The shift is at least 1, so the operand is at most 2^63 - 1 and the result reaches
      // INT64_MIN without overflow. It is below zero in each case.
      return -1 - static_cast<std::int64_t>(rng() >> (1 + rng() % 63));
    case 4: {
      double d = double_of(rng());
      if (!std::isfinite(d)) d = 0.5;
      // Gives doubles with few decimals, as people write them. For a huge d the product overflows
      // to infinity, and then d itself is used.
      const double rounded = std::round(d * 1000) / 1000;
      return rng() % 2 || !std::isfinite(rounded) ? d : rounded;
    }
    case 5: {
      std::string s;
      for (std::size_t k = rng() % 30; k > 0; --k) s += utf8_of(random_code_point(rng));
      return s;
    }
    case 6: {
      nlohmann::json a = nlohmann::json::array();
      for (std::size_t k = rng() % 6; k > 0; --k) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      for (std::size_t k = rng() % 6; k > 0; --k) {
        std::string key;
        for (std::size_t n = rng() % 8; n > 0; --n) key += utf8_of(random_code_point(rng));
        // A key drawn twice replaces the earlier value, so the object may be smaller than the
        // count and holds no duplicates.
        o[key] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

// Equal values and, for doubles, equal bits (a -0.0 stays -0.0).
void expect_same(const nlohmann::json& got, const nlohmann::json& want) {
  // nlohmann's == treats 1 and 1.0 as equal, so the types are compared first. A failed ASSERT
  // leaves only this call; the calls around it go on with the next member.
  ASSERT_EQ(got.type(), want.type()) << got.dump() << " against " << want.dump();
  if (want.is_number_float()) {
    EXPECT_EQ(bits_of(got.get<double>()), bits_of(want.get<double>()));
  } else if (want.is_array()) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(got[i], want[i]);
  } else if (want.is_object()) {
    ASSERT_EQ(got.size(), want.size());
    // With equal sizes, finding each wanted key shows that there are no others. A key that is
    // missing makes at() throw, which fails the test.
    for (auto it = want.begin(); it != want.end(); ++it) expect_same(got.at(it.key()), it.value());
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST(Generated, RandomDocumentsRoundTripThroughOurWriterAndNlohmann) {
  std::mt19937_64 rng(2026);
  for (int i = 0; i < 1500; ++i) {
    const nlohmann::json value = random_value(rng, 0);
    std::string ours;
    // The writer appends to `ours`, taking turns between its two styles.
    Writer(ours, i % 2 ? Writer::Style::pretty : Writer::Style::compact).free(value);
    // Our own text and nlohmann's, compact and indented by three, must all lead back to the same
    // value, so a mistake shared by our writer and our parser does not go unnoticed.
    for (const std::string& text : {ours, value.dump(), value.dump(3)}) {
      SCOPED_TRACE(text);
      auto parsed = Document::parse(text);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      const nlohmann::json back = to_nlohmann(parsed->root());
      expect_same(back, value);
    }
  }
}

// A value nested `depth` deep along one path, arrays and objects taking turns at random, with
// small random siblings (containers among them) before and after the path at every depth, so
// that many containers at one depth open and close around deeper ones.
nlohmann::json deep_value(std::mt19937_64& rng, int depth) {
  // At depth 7 random_value makes no containers, so the path ends here.
  if (depth == 0) return random_value(rng, 7);  // a scalar
  const nlohmann::json inner = deep_value(rng, depth - 1);
  const std::size_t before = rng() % 3;
  const std::size_t after = rng() % 3;
  auto sibling = [&] { return random_value(rng, 6); };  // at most one level of its own
  if (rng() % 2 == 0) {
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t k = 0; k < before; ++k) a.push_back(sibling());
    a.push_back(inner);
    for (std::size_t k = 0; k < after; ++k) a.push_back(sibling());
    return a;
  }
  nlohmann::json o = nlohmann::json::object();
  // The names sort as a..., m, z..., and nlohmann keeps keys in that order, so the path stays
  // between its siblings in the text as well.
  for (std::size_t k = 0; k < before; ++k) o["a" + std::to_string(k)] = sibling();
  o["m"] = inner;
  for (std::size_t k = 0; k < after; ++k) o["z" + std::to_string(k)] = sibling();
  return o;
}

// Walks our view of a value beside nlohmann's: kinds, sizes, keys in order, scalars bit-exact.
void expect_view(Value got, const nlohmann::json& want) {
  switch (want.type()) {
    case nlohmann::json::value_t::null:
      EXPECT_TRUE(got.is_null());
      break;
    case nlohmann::json::value_t::boolean:
      ASSERT_EQ(got.kind(), Kind::boolean);
      EXPECT_EQ(got.as_bool(), want.get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      ASSERT_EQ(got.kind(), Kind::unsigned_int);
      EXPECT_EQ(got.as_unsigned(), want.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = want.get<std::int64_t>();
      // nlohmann may hold a non-negative number as signed, while our view reports it as
      // unsigned_int, so the expected kind follows the sign and not nlohmann's type.
      if (i >= 0) {
        ASSERT_EQ(got.kind(), Kind::unsigned_int);
        EXPECT_EQ(got.as_unsigned(), static_cast<std::uint64_t>(i));
      } else {
        ASSERT_EQ(got.kind(), Kind::signed_int);
        EXPECT_EQ(got.as_signed(), i);
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      ASSERT_EQ(got.kind(), Kind::floating);
      EXPECT_EQ(bits_of(got.as_double()), bits_of(want.get<double>()));
      break;
    case nlohmann::json::value_t::string:
      ASSERT_TRUE(got.is_string());
      EXPECT_EQ(got.as_string(), want.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      ASSERT_TRUE(got.is_array());
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) expect_view(got.element(i), want[i]);
      break;
    case nlohmann::json::value_t::object: {
      ASSERT_TRUE(got.is_object());
      ASSERT_EQ(got.size(), want.size());
      std::size_t i = 0;
      for (auto it = want.begin(); it != want.end(); ++it, ++i) {
        // Compared by position, not looked up: nlohmann walks its keys in ascending order and
        // dumps them so, and our view has to keep that order.
        ASSERT_EQ(got.key(i), it.key());
        expect_view(got.member(i), it.value());
      }
      break;
    }
    default:
      FAIL() << "no such value in these documents";
  }
}

// Documents nested to the limit read the same through every view, from text and from a page
// value, also while earlier documents of other depths are still alive.
TEST(Generated, DeeplyNestedDocumentsReadTheSameThroughEveryView) {
  std::mt19937_64 rng(75);
  std::vector<Document> alive;
  for (int i = 0; i < 200; ++i) {
    // Stops one short of the limit because a sibling in the innermost container may be a container
    // itself, nested one deeper than the path.
    const int depth = i % 4 == 0 ? kMaxDepth - 1 : static_cast<int>(rng() % kMaxDepth);
    const nlohmann::json value = deep_value(rng, depth);
    // -1 writes one line; 1 puts each item on a line of its own, so blanks and line breaks are
    // covered too.
    const std::string text = value.dump(i % 2 == 0 ? -1 : 1);
    SCOPED_TRACE(i);
    auto parsed = Document::parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    expect_view(parsed->root(), value);
    expect_same(to_nlohmann(parsed->root()), value);
    const Document page = Document::from_value(value);
    expect_view(page.root(), value);
    expect_same(to_nlohmann(page.root()), value);
    // Moved only after the last use of its views. It then stays alive while later documents are
    // parsed.
    if (i % 3 == 0) alive.push_back(std::move(*parsed));
  }
}

// A member's failure points at its own key, however deep its object sits, however many objects
// at that depth came before it, and however many blanks stand between the key and its value.
TEST(Generated, MemberFailuresPointAtTheirKeyAtEveryDepth) {
  // With the nesting limit at 127, steps of nine from 1 end exactly on it: 1 + 14 * 9 = 127.
  for (int depth = 1; depth <= kMaxDepth; depth += 9) {
    for (const std::size_t blanks : {0, 253, 254, 255, 300, 70000}) {
      std::string text;
      // Each wrapper is 17 characters long and leaves its object open at "k". The small object
      // under "x" opens and closes before the path goes deeper, so each inner level has an earlier
      // neighbour.
      for (int d = 1; d < depth; ++d) text += R"({"x":{"y":1},"k":)";
      // The offset of the innermost object's opening brace, from which the columns below are
      // counted.
      const std::size_t open = text.size();
      // The blanks go between the key and its colon, so the value moves away while the column
      // expected for "b" stays put.
      text += R"({"a":1, "b")" + std::string(blanks, ' ') + ":2}";
      for (int d = 1; d < depth; ++d) text += "}";
      SCOPED_TRACE(testing::Message() << depth << " deep, " << blanks << " blanks");
      auto parsed = Document::parse(text);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      Value v = parsed->root();
      for (int d = 1; d < depth; ++d) {
        ASSERT_EQ(v.key(1), "k");
        // The column is that of the key's closing quote. The brace of level d sits (depth - d) *
        // 17 before `open`, and the quote that ends "x" is the fourth character from it. For depth
        // 2 and d 1 this is 17 - 17 + 4 = 4.
        EXPECT_EQ(v.error_at_key(0, "x").message,
                  "x at line 1 column " + std::to_string(open - (depth - d) * 17 + 4));
        v = v.member(1);
      }
      ASSERT_EQ(v.key(1), "b");
      // {"a":1, "b" is 11 characters long, so its last quote is at open + 11.
      EXPECT_EQ(v.error_at_key(1, "duplicate field `b`").message,
                "duplicate field `b` at line 1 column " + std::to_string(open + 11));
      EXPECT_EQ(v.error_at_key(0, "duplicate field `a`").message,
                "duplicate field `a` at line 1 column " + std::to_string(open + 4));
    }
  }
}

// A document cut anywhere fails as nlohmann's parser fails, and never reads past its end.
TEST(Generated, EveryPrefixOfADocumentIsRefusedOrReadLikeNlohmann) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 60; ++i) {
    const std::string text = random_value(rng, 0).dump(i % 3 == 0 ? 1 : -1);
    // Both ends count: cut 0 is the empty text and cut text.size() the whole document.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // A copy of exactly the prefix, so a read past its end meets the sanitizer.
      const std::unique_ptr<char[]> prefix(new char[cut == 0 ? 1 : cut]);
      std::memcpy(prefix.get(), text.data(), cut);
      const std::string_view view(prefix.get(), cut);
      // A prefix may still be a document: 123 cut to 12 is read by both. So the two verdicts are
      // compared, and refusal is not simply expected.
      const bool ours = Document::parse(view).ok();
      const bool theirs = nlohmann::json::accept(view);
      EXPECT_EQ(ours, theirs) << view;
    }
  }
}

}  // namespace
}  // namespace zz::platform::json
