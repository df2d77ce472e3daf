/*
 * Runs html_to_text on small pages and compares the text it returns with an exact expectation. Two
 * tables hold fixed pairs of input and result, one for ordinary pages and one for Unicode
 * boundaries and white space. A third test builds random ASCII pages and takes its expectation
 * from a chain of RE2 passes kept here. The last two tests call the function from several threads
 * at once and compare the word class with ICU, code point by code point.
 */
#include "tools/html_text.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/text/utf8.hpp"
#include "tools/unicode_classes.hpp"

namespace zz::tools {
namespace {

struct Case {
  const char* name;
  std::string html;
  std::string text;
};

TEST(HtmlToText, ConvertsPagesToReadableText) {
  // Rows that look alike differ in which pass takes the tag. In "<script>a</style>b</script>c" the
  // section ends at </style>, which leaves "b</script>c", and the plain tag pass then makes it
  // "bc".
  const Case cases[] = {
      {"empty", "", ""},
      {"only tags and blanks", "<p> </p>\n  <br>\t<div></div>", ""},
      {"paragraphs", "<p>a</p><p>b</p>", "a\nb"},
      {"br upper case", "a<BR>b", "a\nb"},
      {"br self-closing", "a<br/>b", "a\nb"},
      {"br with attributes", "a<br class=\"x\">b", "a\nb"},
      {"brx is no br", "a<brx>b", "ab"},
      {"closing br is no break", "a</br>b", "ab"},
      {"only closing tags of blocks break", "x<div>y</div><div>z</div>", "xy\nz"},
      {"headings, rows, sections", "<h1>t</h1>a<h6>u</h6><tr>v</TR><section>w</section>",
       "t\nau\nv\nw"},
      {"closing pre does not break", "<pre>a</pre>b", "ab"},
      {"script with a less-than", "<script>if (a < b) { x(); }</script>ok", "ok"},
      {"style closed with a blank", "<style>p { color: red }</style >ok", "ok"},
      {"head takes the title", "<html><head><title>T</title></head><body>ok</body></html>", "ok"},
      {"across lines", "<SCRIPT type=x>\nline\n</Script\n>ok", "ok"},
      {"first closing tag of any name ends it", "<script>a</style>b</script>c", "bc"},
      {"header is no head", "<header>Title</header>", "Title"},
      {"scripts is no script", "<scripts>a</scripts>b", "ab"},
      {"unclosed script stays for the tag pass", "<script>a", "a"},
      {"closing tag right after the name", "<script</script>ok", "ok"},
      {"ampersand decoded once", "&amp;amp;", "&amp;"},
      {"escaped tags come out as text", "&lt;b&gt;", "<b>"},
      {"other references stay", "&#x27;&mdash;&#169;", "&#x27;&mdash;&#169;"},
      {"all six", "&lt;&gt;&quot;&#39;&amp;x&nbsp;y", "<>\"'&x y"},
      {"nbsp is a plain blank", "a&nbsp;&nbsp;b", "a  b"},
      {"five empty lines shrink to one", "a\n\n\n\n\n\nb", "a\n\nb"},
      {"blank lines count as empty", "a\n \t\n\t \n\r\nb", "a\n\nb"},
      {"indentation removed", "  a\n\t\tb  \n", "a\nb"},
      {"carriage returns", "a\r\nb\r\n", "a\nb"},
      {"comment with a greater-than", "<!-- a > b -->c", "c"},
      {"comment holding tags", "<!-- <p>hidden</p> -->\n<p>visible</p>", "visible"},
      {"empty comments", "a<!-->b<!--->c<!---->d", "abcd"},
      {"comment ended by --!>", "a<!-- x --!>b", "ab"},
      {"comment left open runs to the end", "a<p>b</p><!-- c <p>d</p>", "ab"},
      {"a comment start inside a script", "<script>if (a<!--b) x();</script>ok", "ok"},
      {"doctype and comment", "<!DOCTYPE html><!-- x -->t", "t"},
      {"less-than without greater-than stays", "a < b", "a < b"},
      {"tag across lines", "a<span\nclass=x>b", "ab"},
      {"no tags", "  x &amp; y\n\n\n z ", "x & y\n\nz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.html), c.text);
  }
}

// Word boundaries, white space and case folding are Unicode's, not ASCII's.
TEST(HtmlToText, UnicodeSemanticsOfTheBoundariesAndClasses) {
  const Case cases[] = {
      {"letter after the name: no boundary", "<script\u00fc>x</script>y", "xy"},
      {"Arabic-Indic digit: no boundary", "<script\u0663>x</script>y", "xy"},
      {"circled letter is alphabetic: no boundary", "<script\u24d0>x</script>y", "xy"},
      {"joiner is a word character", "<script\u200d>x</script>y", "xy"},
      {"mark is a word character", "a<br\u0301>b", "ab"},
      {"no-break space is a boundary", "<script\u00a0>x</script>y", "y"},
      {"em space ends a br name", "a<br\u2003>b", "a\nb"},
      {"ideographic space before the closing >", "<script>x</script\u3000>y", "y"},
      {"next line before the closing >", "<style>x</style\u0085>y", "y"},
      {"long s folds to s", "<\u017fcript>x</\u017fcript>y", "y"},
      {"long s in a closing section tag", "a</\u017fection>b", "a\nb"},
      {"lines trimmed of Unicode white space", "\u00a0a\u3000\n\u2003b\u00a0", "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.html), c.text);
  }
}

// The original expressions, which RE2 runs correctly on ASCII text (its \b and \s are ASCII's,
// and \v is left out of the input), as a reference for the rewritten ones.
std::string reference_html_to_text(std::string s) {
  // RE2 has no backreferences, so the closing name is a second list and the lazy .*? stops at the
  // first closing tag of any listed name. The s flag lets the dot cross line ends, and \b keeps
  // <header> from counting as <head>.
  static const RE2 drop(
      R"((?is)<(script|style|noscript|head|svg|template)\b.*?</(script|style|noscript|head|svg|template)\s*>)");
  // Has to run before the tag pass, which would remove these tags without leaving a newline. The
  // list has br but not /br, so "a</br>b" becomes "ab".
  static const RE2 brk(R"((?i)<(br|/p|/div|/li|/h[1-6]|/tr|/section|/article)\b[^>]*>)");
  // Needs a closing >, so a lone less-than as in "a < b" stays in the text.
  static const RE2 tag(R"((?s)<[^>]*>)");
  static const RE2 blank(R"(\n[ \t\r\n]*\n)");
  RE2::GlobalReplace(&s, drop, "");
  RE2::GlobalReplace(&s, brk, "\n");
  RE2::GlobalReplace(&s, tag, "");
  // References are decoded after the tags are gone, so "&lt;b&gt;" survives as "<b>". &amp; comes
  // last: "&amp;lt;" then ends as "&lt;" and is not decoded a second time.
  for (auto [from, to] : {std::pair<std::string, std::string>{"&nbsp;", " "},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&#39;", "'"},
                          {"&amp;", "&"}}) {
    std::string out;
    std::size_t pos = 0;
    // The search resumes behind each hit in the input, so text just put in is not looked at again
    // in the same pass.
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out += s.substr(pos, hit - pos) + to;
    }
    s = out + s.substr(pos);
  }
  std::string joined;
  std::size_t start = 0;
  // Trims line by line. A newline at the very end adds no further line, because start then equals
  // the size: "a\n" gives "a".
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    if (start != 0) joined += '\n';
    joined += platform::text::trim_white_space(std::string_view(s).substr(start, nl - start));
    start = nl + 1;
  }
  // The lines are trimmed by now, so a run of empty ones is a run of newlines, and two or more
  // newlines become exactly two. The last trim then removes those at either end of the text.
  RE2::GlobalReplace(&joined, blank, "\n\n");
  return std::string(platform::text::trim_white_space(joined));
}

TEST(HtmlToText, AgreesWithTheOriginalExpressionsOnAsciiText) {
  // No piece holds an exclamation mark, so no comment can arise by chance. The reference has no
  // pass for comments and would differ there.
  const std::vector<std::string> pieces = {
      "<",         ">",         "/",      "</",    "<script",    "</script",  "<SCRIPT", "</Style",
      "<style",    "<head",     "</head", "<svg",  "</template", "<noscript", "script",  "<br",
      "<BR",       "</br",      "</p",    "</div", "</li",       "</h1",      "</h7",    "</tr",
      "</section", "</article", "x",      "_",     "1",          " ",         "\n",      "\t",
      "\r",        "\f",        "&amp;",  "&lt;",  "&gt;",       "&nbsp;",    "&",       ";",
      "=",         "\"",        "a",      "-"};
  // A fixed seed gives the same pages on every run, so a failure can be repeated. The
  // multiplication wraps modulo 2^32, as unsigned arithmetic does.
  std::uint32_t seed = 7;
  auto next = [&seed](std::size_t n) {
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the remainder is taken. n must not be zero.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::size_t>((seed >> 8) % n);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string html;
    const std::size_t n = 1 + next(24);
    for (std::size_t k = 0; k < n; ++k) html += pieces[next(pieces.size())];
    const std::string expected = reference_html_to_text(html);
    if (html_to_text(html) != expected) {
      // PrintToString escapes line ends and control characters, so the page can be copied from the
      // message into a table row. The first difference ends the loop.
      ADD_FAILURE() << "input " << ::testing::PrintToString(html) << " expected "
                    << ::testing::PrintToString(expected);
      break;
    }
  }
}

TEST(HtmlToText, CompiledOnceAndSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  // Each thread writes its own element, and the vector keeps its size while they run, so the
  // results need no lock. They are read after the joins.
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&results, i] { results[i] = html_to_text("<p>a</p><script>x</script>b"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "a\nb");
}

// The class spelled out for RE2 against ICU's Unicode data: Alphabetic, marks, decimal digits,
// connector punctuation and join controls. The two libraries may know different Unicode
// versions, so code points unassigned in ICU are left out.
TEST(HtmlToText, WordClassMatchesTheUnicodeDefinition) {
  const RE2 word{std::string(unicode_word_class())};
  // A pattern that failed to compile matches nothing, and the loop would then report word
  // characters one after another instead of the real error.
  ASSERT_TRUE(word.ok()) << word.error();
  std::vector<std::string> mismatches;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are no characters of their own and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (u_charType(c) == U_UNASSIGNED) continue;
    const int8_t type = u_charType(c);
    const bool expected = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_NON_SPACING_MARK ||
                          type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
                          type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION ||
                          u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
    std::string s;
    platform::text::append_utf8(s, static_cast<char32_t>(c));
    // FullMatch asks that the class take the whole encoded character, not one part of it. The list
    // stops at 20 entries to keep the message readable.
    if (RE2::FullMatch(s, word) != expected && mismatches.size() < 20) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      mismatches.emplace_back(buf);
    }
  }
  EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
}

}  // namespace
}  // namespace zz::tools
