// The bridge's JSON check accepts what nlohmann's parser accepts: a table of the edges, then
// generated texts (valid documents of every kind, and the same cut, spliced and with bytes
// changed) compared with nlohmann::json::accept.
#include "platform/webhost/json_syntax.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace zz::platform::webhost {
namespace {

TEST(JsonSyntax, AcceptsWhatNlohmannAccepts) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"blank", " \n", false},
      {"null", "null", true},
      {"words", "[true,false,null]", true},
      {"word cut", "tru", false},
      {"word run on", "nulls", false},
      {"padded", " \t\r\n{\"a\" : [ 1 , 2 ] }\n ", true},
      {"form feed is no blank", "\f1", false},
      {"two values", "1 2", false},
      {"trailing comma", "[1,]", false},
      {"trailing comma in object", "{\"a\":1,}", false},
      {"key not a string", "{a:1}", false},
      {"no colon", "{\"a\" 1}", false},
      {"empty containers", "[{},[],{\"\":[]}]", true},
      {"unclosed", "[1", false},
      {"closed wrong", "[1}", false},
      {"integers", "[0,-0,12,-34]", true},
      {"leading zero", "01", false},
      {"plus", "+1", false},
      {"bare minus", "-", false},
      {"fraction", "1.5", true},
      {"no fraction digits", "1.", false},
      {"no integer digits", ".5", false},
      {"exponents", "[1e5,1E+5,1e-5,2.5e0]", true},
      {"empty exponent", "1e", false},
      {"exponent sign only", "1e+", false},
      {"huge integer", "123456789012345678901234567890", true},
      {"overflowing exponent", "1e400", false},
      {"overflowing negative", "-1.5e309", false},
      {"underflow is zero", "1e-400", true},
      {"largest double", "1.7976931348623157e308", true},
      {"integer past a double", "1" + std::string(400, '0'), false},
      {"integer within a double", "1" + std::string(300, '0'), true},
      {"escapes", R"("\" \\ \/ \b \f \n \r \t \u00e9 \u0000")", true},
      {"unknown escape", R"("\a")", false},
      {"short unicode escape", R"("\u12")", false},
      {"surrogate pair", R"("\ud83d\ude00")", true},
      {"lone high surrogate", R"("\ud83d")", false},
      {"high then not low", R"("\ud83d\u0041")", false},
      {"lone low surrogate", R"("\ude00")", false},
      {"raw control", "\"a\tb\"", false},
      {"raw delete", "\"\x7f\"", true},
      {"two-byte UTF-8", "\"\xc3\xa9\"", true},
      {"overlong two-byte", "\"\xc0\xaf\"", false},
      {"three-byte UTF-8", "\"\xe2\x82\xac\"", true},
      {"overlong three-byte", "\"\xe0\x80\xaf\"", false},
      {"UTF-8 surrogate", "\"\xed\xa0\x80\"", false},
      {"four-byte UTF-8", "\"\xf0\x9f\x98\x80\"", true},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\"", false},
      {"cut UTF-8", "\"\xe2\x82\"", false},
      {"lone continuation", "\"\x80\"", false},
      {"non-ASCII outside strings", "\xc3\xa9", false},
      {"byte order mark", "\xef\xbb\xbf{}", true},
      {"cut byte order mark", "\xef\xbb{}", false},
      {"unclosed string", "\"abc", false},
      {"deep nesting", deep, true},
      {"deep and unclosed", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nlohmann::json::accept(c.text), c.ok) << "the table is wrong";
    EXPECT_EQ(json_syntax_ok(c.text), c.ok);
  }
}

// nlohmann's reader takes a NUL byte for the end of the input and accepts whatever follows it;
// the page's JSON.parse refuses the line, so the call would never be answered. A NUL is no end.
TEST(JsonSyntax, ANulByteEndsNothing) {
  for (const std::string text : {std::string("1\0", 2), std::string("[1]\0garbage", 11),
                                 std::string("{}\0\0", 4), std::string("\0", 1)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(json_syntax_ok(text));
  }
  EXPECT_TRUE(nlohmann::json::accept(std::string("[1]\0garbage", 11))) << "nlohmann mended it";
}

// A random JSON document, with strings of every kind of character and numbers of every form.
class Documents {
 public:
  explicit Documents(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void blank(std::string& out) {
    static const char* const kBlanks[] = {"", "", "", " ", "\n", "\r\n", "\t "};
    out += kBlanks[pick(7)];
  }

  void string(std::string& out) {
    static const char* const kPieces[] = {"a",
                                          "text ",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\n",
                                          "\\u00e9",
                                          "\\ud83d\\ude00",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\x7f",
                                          "\\t",
                                          "{[,:]}",
                                          "\\u0000",
                                          "1e5"};
    out += '"';
    for (int n = pick(6); n > 0; --n) out += kPieces[pick(16)];
    out += '"';
  }

  void number(std::string& out) {
    static const char* const kNumbers[] = {
        "0", "-0", "7", "-12", "3.25", "1e10", "2E-3", "-4.5e+2", "1e308", "123456789012345678901"};
    out += kNumbers[pick(10)];
  }

  void value(std::string& out, int depth) {
    blank(out);
    switch (depth > 4 ? pick(4) : pick(6)) {
      case 0:
        string(out);
        break;
      case 1:
        number(out);
        break;
      case 2:
        out += pick(2) ? "true" : "null";
        break;
      case 3:
        out += "false";
        break;
      case 4: {
        out += '[';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          value(out, depth + 1);
        }
        blank(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          blank(out);
          string(out);
          blank(out);
          out += ':';
          value(out, depth + 1);
        }
        blank(out);
        out += '}';
      }
    }
    blank(out);
  }
};

TEST(JsonSyntax, AgreesWithNlohmannOnGeneratedTexts) {
  Documents docs(75);
  auto& rng = docs.rng();
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  static const char kBytes[] = {'"',    '\\',   ',',    ':',    '[',    ']',  '{', '}',
                                ' ',    '0',    '-',    '.',    'e',    'u',  'd', '\x80',
                                '\xc3', '\xed', '\xf0', '\xf4', '\x01', '\n', 'n'};
  int accepted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = docs.document();
    // Most texts are changed: a byte replaced, put in or taken out, the text cut, or two spliced.
    switch (round % 6) {
      case 0:
        break;
      case 1:
        if (!text.empty()) text[pick(text.size())] = kBytes[pick(sizeof kBytes)];
        break;
      case 2:
        text.insert(pick(text.size() + 1), 1, kBytes[pick(sizeof kBytes)]);
        break;
      case 3:
        if (!text.empty()) text.erase(pick(text.size()), 1);
        break;
      case 4:
        text.resize(pick(text.size() + 1));
        break;
      default: {
        const std::string other = docs.document();
        text = text.substr(0, pick(text.size() + 1)) + other.substr(pick(other.size() + 1));
      }
    }
    const bool expected = nlohmann::json::accept(text);
    (expected ? accepted : refused)++;
    ASSERT_EQ(json_syntax_ok(text), expected) << "text: " << text;
  }
  // Both sides of the line are well sampled.
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(refused, 3000);
}

}  // namespace
}  // namespace zz::platform::webhost
