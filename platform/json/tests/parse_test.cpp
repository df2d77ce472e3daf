#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/json/document.hpp"

namespace zz::platform::json {
namespace {

std::string parse_error(std::string_view text) {
  auto doc = Document::parse(text);
  if (doc) return "(parsed)";
  return doc.error().message;
}

TEST(Parse, MalformedTextGivesTheReadersTextWithPosition) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", "   ", "EOF while parsing a value at line 1 column 3"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing object comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"comma first", "{,}", "key must be a string at line 1 column 2"},
      {"cut ident", "nul", "EOF while parsing a value at line 1 column 3"},
      {"bad ident", "nulx", "expected ident at line 1 column 4"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point without digit", "1.a", "invalid number at line 1 column 3"},
      {"exponent without digit", "1e", "EOF while parsing a value at line 1 column 2"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"second value", "[1] x", "trailing characters at line 1 column 5"},
      {"second value on next line", "{\"a\":1}\n{}", "trailing characters at line 2 column 1"},
      {"open string", "\"a", "EOF while parsing a string at line 1 column 2"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex", R"("\u00g0")", "invalid escape at line 1 column 6"},
      {"control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"lone leading surrogate", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"lone trailing surrogate", R"("\udc00")",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"surrogate then other escape", R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"invalid UTF-8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"open array", "[", "EOF while parsing a list at line 1 column 1"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"object after colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"comment", "[1] // no", "trailing characters at line 1 column 5"},
      {"position on a later line", "{\n  \"a\": [1,\n  ]\n}", "trailing comma at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.text), c.expected);
  }
}

TEST(Parse, NestingLimitIs127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(Document::parse(ok).ok());
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 126; ++i) s += "{\"a\":";
    s += "[]";
    for (int i = 0; i < 126; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(Document::parse(objects).ok());

  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error("{\"a\":" + deep.substr(1) + "}"),
            "recursion limit exceeded at line 1 column 132");
}

TEST(Parse, NumberKindsStayApart) {
  struct Case {
    const char* text;
    Kind kind;
    double as_double;  // for floating values
  };
  const Case cases[] = {
      {"0", Kind::unsigned_int, 0},
      {"18446744073709551615", Kind::unsigned_int, 0},
      {"18446744073709551616", Kind::floating, 18446744073709551616.0},
      {"-1", Kind::signed_int, 0},
      {"-9223372036854775808", Kind::signed_int, 0},
      {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
      {"-0", Kind::floating, -0.0},
      {"1.0", Kind::floating, 1.0},
      {"1e2", Kind::floating, 100.0},
      {"1E+2", Kind::floating, 100.0},
      {"2.5e-3", Kind::floating, 0.0025},
      {"1e-400", Kind::floating, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    EXPECT_EQ(doc->root().kind(), c.kind);
    if (c.kind == Kind::floating) {
      EXPECT_EQ(doc->root().as_double(), c.as_double);
    }
  }
  EXPECT_EQ(Document::parse("18446744073709551615")->root().as_unsigned(), UINT64_MAX);
  EXPECT_EQ(Document::parse("-9223372036854775808")->root().as_signed(), INT64_MIN);
  EXPECT_TRUE(std::signbit(Document::parse("-0")->root().as_double()));
}

TEST(Parse, ObjectsKeepTextOrderAndDuplicates) {
  auto doc = Document::parse(R"( {"b":1, "a":2, "b":3} )");
  ASSERT_TRUE(doc.ok());
  const Value v = doc->root();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.key(0), "b");
  EXPECT_EQ(v.key(1), "a");
  EXPECT_EQ(v.key(2), "b");
  EXPECT_EQ(v.member(2).as_unsigned(), 3u);
  EXPECT_TRUE(v.from_text());
  // As a free value, keys are sorted and the last of a doubled key wins.
  EXPECT_EQ(to_nlohmann(v), nlohmann::json::parse(R"({"a":2,"b":3})"));
}

TEST(Parse, StringsAreUnescaped) {
  auto doc = Document::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->root().as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

// Plain runs are scanned many bytes at a time: a byte that ends or interrupts the run must be
// seen at every offset, in the middle of a block and in the short tail after the last one.
TEST(Parse, EveryStopByteIsSeenAtEveryPositionOfALongString) {
  struct Case {
    const char* name;
    std::string written;  // what stands at the position in the text
    std::string value;    // what it reads as, or "" when the text must be refused
    const char* error;
  };
  const Case cases[] = {
      {"escape", "\\n", "\n", nullptr},
      {"escaped quote", "\\\"", "\"", nullptr},
      {"two-byte character", "\xc3\xa9", "\xc3\xa9", nullptr},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
      {"control byte", "\x01", "",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"lone continuation byte", "\x80", "", "invalid unicode code point"},
      {"byte 0xff", "\xff", "", "invalid unicode code point"},
      {"cut character", "\xe6\x97", "", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      const std::string before(at, 'a');
      const std::string after(37 - at % 19, 'b');
      const std::string written = "\"" + before + c.written + after + "\"";
      auto doc = Document::parse(written);
      // Keys are read by the same scan, inlined at another place.
      auto as_key = Document::parse("{" + written + ":1}");
      if (c.error == nullptr) {
        ASSERT_TRUE(doc.ok()) << doc.error().message;
        EXPECT_EQ(doc->root().as_string(), before + c.value + after);
        ASSERT_TRUE(as_key.ok()) << as_key.error().message;
        EXPECT_EQ(as_key->root().key(0), before + c.value + after);
      } else {
        ASSERT_FALSE(doc.ok());
        EXPECT_EQ(doc.error().message.substr(0, std::string_view(c.error).size()), c.error);
        ASSERT_FALSE(as_key.ok());
        // One column further, as the value is after a blank.
        EXPECT_EQ(as_key.error().message, parse_error(" " + written));
      }
    }
  }
  // A string cut off by the end of the text, at every length.
  for (std::size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    auto doc = Document::parse("\"" + std::string(n, 'x'));
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message.substr(0, 26), "EOF while parsing a string");
  }
}

// Strings are copied a block at a time while the text lasts and a byte at a time in its last
// bytes: a string ending at every distance from the end of the text reads whole, its neighbours
// intact.
TEST(Parse, StringsEndingNearTheEndOfTheTextReadWhole) {
  for (std::size_t size = 0; size < 40; ++size) {
    for (const std::size_t blanks : {0u, 1u, 15u, 16u, 17u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(blanks) + " blanks after");
      std::string s;
      for (std::size_t i = 0; i < size; ++i) s += static_cast<char>('a' + i % 26);
      auto doc = Document::parse(R"(["x",")" + s + "\"" + std::string(blanks, ' ') + "]");
      ASSERT_TRUE(doc.ok()) << doc.error().message;
      ASSERT_EQ(doc->root().size(), 2u);
      EXPECT_EQ(doc->root().element(0).as_string(), "x");
      EXPECT_EQ(doc->root().element(1).as_string(), s);
    }
  }
}

// A thread keeps a finished document's buffers for its next parse: documents alive at the same
// time, made after a failure, on another thread, or outliving their thread never share them.
TEST(Parse, DocumentsReusingBuffersKeepTheirOwnValues) {
  auto text_of = [](int records, const char* word) {
    nlohmann::json j = nlohmann::json::array();
    for (int i = 0; i < records; ++i) {
      j.push_back({{"id", std::string(word) + std::to_string(i)},
                   {"n", i},
                   {"tags", {word, "\u00e9", i * 0.5}},
                   {"nested", {{"k", nullptr}, {"b", i % 2 == 0}}}});
    }
    return j.dump();
  };
  auto expect_reads = [](const Document& doc, const std::string& text) {
    EXPECT_EQ(to_nlohmann(doc.root()), nlohmann::json::parse(text));
  };
  const std::string large_a = text_of(3000, "alpha");
  const std::string large_c = text_of(3000, "gamma");
  const std::string small = text_of(3, "delta");

  auto a = Document::parse(large_a);
  ASSERT_TRUE(a.ok());
  auto b = Document::parse(small);
  ASSERT_TRUE(b.ok());
  a = Document::parse("[1,");  // a failed parse in between
  ASSERT_FALSE(a.ok());
  {
    auto kept = Document::parse(large_a);
    ASSERT_TRUE(kept.ok());
  }                                   // its buffers go back to the thread
  auto c = Document::parse(large_c);  // and come out again here
  ASSERT_TRUE(c.ok());
  expect_reads(*b, small);
  expect_reads(*c, large_c);

  // Parsed on a thread that then ends, destroyed on another.
  std::optional<Document> from_thread;
  std::thread([&] {
    auto d = Document::parse(large_a);
    ASSERT_TRUE(d.ok());
    from_thread.emplace(std::move(*d));
  }).join();
  ASSERT_TRUE(from_thread.has_value());
  expect_reads(*from_thread, large_a);
  std::thread([&] { from_thread.reset(); }).join();
  c = Document::parse(small);
  ASSERT_TRUE(c.ok());
  expect_reads(*c, small);
  expect_reads(*b, small);
}

TEST(Parse, TakeStringMovesOneStringOutAndLeavesTheRest) {
  auto doc = Document::parse(R"({"a":"first","b":["se\u00e9cond"],"c":"third"})");
  ASSERT_TRUE(doc.ok());
  const Value root = doc->root();
  EXPECT_EQ(doc->take_string(root.member(1).element(0)),
            "se\xc3\xa9"
            "cond");
  EXPECT_EQ(root.member(1).element(0).as_string(), "");
  EXPECT_EQ(root.member(1).element(0).kind(), Kind::string);
  EXPECT_EQ(root.member(0).as_string(), "first");
  EXPECT_EQ(root.member(2).as_string(), "third");
  EXPECT_EQ(doc->take_string(root.member(2)), "third");
  EXPECT_EQ(doc->take_string(root.member(2)), "");  // taken once only

  // Not a string, or a value of another document: a programming error.
  EXPECT_THROW(doc->take_string(root), std::logic_error);
  auto other = Document::parse(R"("x")");
  ASSERT_TRUE(other.ok());
  EXPECT_THROW(doc->take_string(other->root()), std::logic_error);
  EXPECT_EQ(other->root().as_string(), "x");
}

// Strings around the size where a string is kept on its own rather than among the others: each
// reads back exactly, beside its neighbours, and is taken out whole.
TEST(Parse, StringsOfEverySizeReadAndTakeWhole) {
  for (const std::size_t size : {0u, 1u, 15u, 4095u, 4096u, 4097u, 5000u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::string written;
    std::string expected;
    for (std::size_t i = 0; i < size; ++i) {
      // An escape now and then: the written text is longer than what it reads as.
      if (i % 97 == 0) {
        written += "\\u00e9";
        expected += "\xc3\xa9";
      } else {
        written += static_cast<char>('a' + i % 26);
        expected += static_cast<char>('a' + i % 26);
      }
    }
    auto doc = Document::parse(R"({"k":[")" + written + R"(","after"],"z":")" + written + "\"}");
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    const Value root = doc->root();
    EXPECT_EQ(root.key(0), "k");
    EXPECT_EQ(root.key(1), "z");
    EXPECT_EQ(root.member(0).element(0).as_string(), expected);
    EXPECT_EQ(root.member(0).element(1).as_string(), "after");
    EXPECT_EQ(doc->take_string(root.member(1)), expected);
    EXPECT_EQ(root.member(1).as_string(), "");
    EXPECT_EQ(root.member(0).element(0).as_string(), expected);
    EXPECT_EQ(to_nlohmann(root)["k"][0], expected);
  }
}

TEST(Parse, PageValuesConvertWithoutPositions) {
  const auto page = nlohmann::json::parse(R"({"z":[1,-2,2.5,"s",null,true],"a":{}})");
  const Document doc = Document::from_value(page);
  const Value v = doc.root();
  EXPECT_FALSE(v.from_text());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.key(0), "a");  // key order
  const Value z = v.member(1);
  EXPECT_EQ(z.element(0).kind(), Kind::unsigned_int);
  EXPECT_EQ(z.element(1).kind(), Kind::signed_int);
  EXPECT_EQ(z.element(2).kind(), Kind::floating);
  EXPECT_EQ(z.element(3).kind(), Kind::string);
  EXPECT_EQ(z.element(4).kind(), Kind::null);
  EXPECT_EQ(z.element(5).kind(), Kind::boolean);
  EXPECT_EQ(to_nlohmann(v), page);
  // A non-negative integer built as signed is still an unsigned JSON integer.
  EXPECT_EQ(Document::from_value(nlohmann::json(std::int64_t{7})).root().kind(),
            Kind::unsigned_int);
  EXPECT_EQ(z.element(0).invalid_type("a string").message,
            "invalid type: integer `1`, expected a string");
}

TEST(Parse, DescriptionsOfFoundValues) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"50.0", "floating point `50.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\n\t\u0001")", R"(string "a\"b\\c\n\t\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().unexpected(), c.expected);
  }
}

}  // namespace
}  // namespace zz::platform::json
