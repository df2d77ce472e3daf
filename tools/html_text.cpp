#include "tools/html_text.hpp"

#include <re2/re2.h>

#include <vector>

#include "platform/text/utf8.hpp"
#include "tools/unicode_classes.hpp"

namespace zz::tools {
namespace {

// The conversion needs Unicode word boundaries and Unicode White_Space, which RE2's \b and \s
// are not.

constexpr std::string_view kDropNames = "(?i:script|style|noscript|head|svg|template)";

// RE2 has no look-ahead, so a word boundary after a tag name (whose last character is a word
// character) is written as "the next character is no word character", and that character is
// then consumed by what follows the boundary in the original expression. For a lazy ".*?" that
// would skip a closing tag starting right there, so that case is an alternative of its own.
//
// Element removal, equivalent to
//   (?is)<(script|style|noscript|head|svg|template)\b.*?</(script|...|template)\s*>
std::string drop_pattern() {
  std::string closing = "</" + std::string(kDropNames) + re2_class(kUnicodeSpaceItems) + "*>";
  return "<" + std::string(kDropNames) + "(?:" + closing + "|" +
         re2_class(kUnicodeWordItems, true) + "(?s:.*?)" + closing + ")";
}

// Line breaks, equivalent to (?i)<(br|/p|/div|/li|/h[1-6]|/tr|/section|/article)\b[^>]*>
std::string break_pattern() {
  const std::string non_word_or_gt =
      re2_class(std::string(kUnicodeWordItems) + ">", true);  // [^...>]
  return "<(?i:br|/p|/div|/li|/h[1-6]|/tr|/section|/article)(?:>|" + non_word_or_gt + "[^>]*>)";
}

struct Patterns {
  // A comment ends at the first "-->" (or "--!>"); "<!-->" and "<!--->" are empty ones.
  RE2 comment{"<!--(?:-?>|(?s:.*?)--!?>)"};
  // One left open runs to the end of the page.
  RE2 open_comment{"(?s)<!--.*"};
  RE2 drop{drop_pattern()};
  RE2 line_break{break_pattern()};
  RE2 tag{"(?s)<[^>]*>"};
  RE2 blank_lines{"\n[ \t\r\n]*\n"};
};

const Patterns& html_patterns() {
  static const Patterns patterns;
  return patterns;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t hit = s.find(from);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  const Patterns& p = html_patterns();
  std::string s(html);
  // Scripts and the like first, as a browser reads them (a "<!--" inside one starts no comment);
  // then comments, whole: what they hold is not text of the page, tags in them included.
  RE2::GlobalReplace(&s, p.drop, "");
  RE2::GlobalReplace(&s, p.comment, "");
  RE2::GlobalReplace(&s, p.open_comment, "");
  RE2::GlobalReplace(&s, p.line_break, "\n");
  RE2::GlobalReplace(&s, p.tag, "");

  // Decoded once: "&amp;" last, so "&amp;lt;" becomes "&lt;" and stays.
  replace_all(s, "&nbsp;", " ");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&amp;", "&");

  std::string joined;
  joined.reserve(s.size());
  std::string_view rest = s;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!first) joined.push_back('\n');
    joined.append(platform::text::trim_white_space(line));
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  RE2::GlobalReplace(&joined, p.blank_lines, "\n\n");
  return std::string(platform::text::trim_white_space(joined));
}

}  // namespace zz::tools
