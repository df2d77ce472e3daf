/*
 * Checks the JSON writing side by comparing its output with exact text. Doubles go through
 * append_double, free values through to_text, and records through a Writer that appends to a
 * caller's string, compact or pretty. Several tests feed text back to Document::parse, so writer
 * and reader have to agree on number kinds and escapes. The tests share no state apart from the
 * sample enumeration and the double_text helper.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "platform/json/json.hpp"

namespace zz::platform::json {
namespace sample {
enum class Provider { first, second, third };
constexpr std::string_view kProviderNames[] = {"first", "second", "third"};
// The names are indexed by enumerator value, so their order must match the enumeration's. The
// array has static storage, which keeps the returned span valid after the call.
std::span<const std::string_view> json_enum_names(Provider) { return kProviderNames; }
}  // namespace sample

namespace {

std::string double_text(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

TEST(Write, DoublesAreShortestWithPointForWholeValues) {
  struct Case {
    double value;
    const char* expected;
  };
  // Whole values in plain notation gain ".0", as in 100.0, while exponent forms such as 1e+16 need
  // no point. The last two rows are the smallest subnormal and the largest finite double.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e300, "1e+300"},
      {1e-7, "1e-7"},
      {1e16, "1e+16"},
      {0.5, "0.5"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(double_text(c.value), c.expected);
  }
  // Every text reads back to the same double and parses as a JSON number.
  std::mt19937_64 rng(7);
  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits with an all-ones exponent are infinities or NaNs, which have no JSON number.
    if (!std::isfinite(d)) continue;
    const std::string text = double_text(d);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, d) << text;
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    // The parser makes an integer of digits without fraction or exponent, so a bare "1" would fail
    // here where "1.0" passes.
    EXPECT_EQ(doc->root().kind(), Kind::floating) << text;
  }
}

TEST(Write, NonFiniteDoublesAreNull) {
  EXPECT_EQ(to_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_text(std::numeric_limits<double>::infinity()), "null");
  // The optional holds a value, so this null comes from the infinity and not from absence.
  EXPECT_EQ(to_text(std::optional<double>(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(to_text(nlohmann::json(std::nan(""))), "null");
}

TEST(Write, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
  };
  // The control-character input gives its length because its first byte is NUL. The 0xff literal
  // is split since "\xffb" would be read as one hex escape. A cut but valid prefix (e2 80) becomes
  // one U+FFFD, while ed a0 80 becomes three, because a0 can't follow ed and each byte then stands
  // alone.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls lower-case hex", std::string("\x00\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"solidus and DEL as they are", "a/b\x7f", "\"a/b\x7f\""},
      {"non-ASCII as UTF-8", "\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80\""},
      {"invalid byte replaced",
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"truncated character replaced once", "a\xe2\x80", "\"a\xef\xbf\xbd\""},
      {"surrogate encoding replaced", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(c.in), c.expected);
    // What is written reads back as a string (the replacement included).
    EXPECT_TRUE(Document::parse(c.expected).ok());
  }
}

TEST(Write, CompactRecordsAndFreeValues) {
  std::string out;
  Writer w(out);
  const std::optional<std::string> absent;
  // Zero is still a present value: field_if must write it and skip only the empty optional.
  const std::optional<std::uint32_t> width = 0;
  w.begin_object()
      .field("type", "image")
      .field_if("note", absent)
      .field_if("width", width)
      .field("cost", absent)
      .field("list", std::vector<int>{1, -2})
      .key("empty")
      .begin_object()
      .end_object()
      .field("args", nlohmann::json::parse(R"({"b":1,"a":{"d":2.0,"c":[true,null,"x"]}})"))
      .end_object();
  // Writer fields keep call order, but nlohmann::json sorts object keys, so "args" comes out with
  // "a" before "b". An absent value passed to plain field is written as null.
  EXPECT_EQ(out, R"({"type":"image","width":0,"cost":null,"list":[1,-2],"empty":{},)"
                 R"("args":{"a":{"c":[true,null,"x"],"d":2.0},"b":1}})");
}

TEST(Write, MapsKeyedByEnumerationFollowDeclaredOrder) {
  const std::map<sample::Provider, bool> m{{sample::Provider::third, true},
                                           {sample::Provider::first, false}};
  EXPECT_EQ(to_text(m), R"({"first":false,"third":true})");
  EXPECT_EQ(to_text(std::map<std::string, int>{}), "{}");
}

TEST(Write, PrettyFormIndentsByTwoSpaces) {
  std::string out;
  Writer w(out, Writer::Style::pretty);
  w.begin_object()
      .field("v", 1)
      .field("kdf", "argon2id")
      .field("list", std::vector<int>{1, 2})
      .field("none", std::vector<int>{})
      .key("obj")
      .begin_object()
      .field("a", nlohmann::json::object())
      .end_object()
      .end_object();
  // Empty containers stay on one line, and no line feed follows the closing brace.
  EXPECT_EQ(out,
            "{\n"
            "  \"v\": 1,\n"
            "  \"kdf\": \"argon2id\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"obj\": {\n"
            "    \"a\": {}\n"
            "  }\n"
            "}");
  auto doc = Document::parse(out);
  EXPECT_TRUE(doc.ok());
}

TEST(Write, FreeValuesRoundTripThroughTheReader) {
  // Keys are already in sorted order, as nlohmann::json would reorder them otherwise. The integers
  // are the limits of the unsigned and signed 64-bit ranges, and 0.0 must stay a double to keep
  // its point.
  const std::string text = R"({"big":18446744073709551615,"neg":-9223372036854775808,"pi":3.14159,)"
                           R"("s":"é\n","z":[{},[],0.0]})";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.ok());
  const nlohmann::json v = to_nlohmann(doc->root());
  EXPECT_EQ(to_text(v), text);
}

}  // namespace
}  // namespace zz::platform::json
