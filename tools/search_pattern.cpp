#include "tools/search_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "tools/unicode_classes.hpp"

namespace zz::tools {
namespace {

constexpr std::string_view kDigitItems = R"(\p{Nd})";
constexpr std::string_view kNonDigitItems = R"(\P{Nd})";

// Copies one escape starting at s[i] == '\\' and returns the index after it: \p{..}, \x{..}
// and the like whole, other escapes as two bytes.
std::size_t escape_end(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return s.size();
  const char c = s[i + 1];
  if ((c == 'p' || c == 'P' || c == 'x') && i + 2 < s.size() && s[i + 2] == '{') {
    const std::size_t close = s.find('}', i + 3);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  return i + 2;
}

// Rewrites one bracket class s[i..] (s[i] == '['); returns the index after it.
std::size_t rewrite_class(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  const bool negated = j < s.size() && s[j] == '^';
  if (negated) ++j;
  std::string items;
  bool non_word = false;
  bool non_space = false;
  bool first = true;
  while (j < s.size()) {
    const char c = s[j];
    if (c == ']' && !first) break;
    first = false;
    if (c == '[' && j + 1 < s.size() && s[j + 1] == ':') {
      const std::size_t close = s.find(":]", j + 2);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 2;
      items.append(s.substr(j, end - j));
      j = end;
      continue;
    }
    if (c != '\\') {
      items += c;
      ++j;
      continue;
    }
    const std::size_t end = escape_end(s, j);
    const char e = j + 1 < s.size() ? s[j + 1] : '\0';
    if (e == 'w') {
      items.append(kUnicodeWordItems);
    } else if (e == 'd') {
      items.append(kDigitItems);
    } else if (e == 's') {
      items.append(kUnicodeSpaceItems);
    } else if (e == 'D') {
      items.append(kNonDigitItems);
    } else if ((e == 'W' || e == 'S') && !negated) {
      (e == 'W' ? non_word : non_space) = true;
    } else {
      items.append(s.substr(j, end - j));  // a negated class keeps RE2's \W and \S
    }
    j = end;
  }
  if (j >= s.size()) {  // unterminated: leave it for the engine to report
    out.append(s.substr(i));
    return s.size();
  }
  if (!non_word && !non_space) {
    out += negated ? "[^" : "[";
    out += items;
    out += ']';
    return j + 1;
  }
  // A class holding \W or \S is the union of its other members and the negated class.
  out += "(?:";
  bool any = false;
  if (!items.empty()) {
    out += re2_class(items, false);
    any = true;
  }
  if (non_word) {
    if (any) out += '|';
    out += re2_class(kUnicodeWordItems, true);
    any = true;
  }
  if (non_space) {
    if (any) out += '|';
    out += re2_class(kUnicodeSpaceItems, true);
  }
  out += ')';
  return j + 1;
}

// True when the pattern turns a flag off somewhere, as in "(?-m)" or "(?i-s:...)".
bool clears_a_flag(std::string_view pattern) {
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '-') return true;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    }
  }
  return false;
}

}  // namespace

std::string unicode_shorthands(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '[') {
      i = rewrite_class(s, i, out);
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const char e = i + 1 < s.size() ? s[i + 1] : '\0';
    if (e == 'Q') {  // \Q...\E is literal text
      const std::size_t close = s.find("\\E", i + 2);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 2;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t end = escape_end(s, i);
    switch (e) {
      case 'w':
        out += re2_class(kUnicodeWordItems, false);
        break;
      case 'W':
        out += re2_class(kUnicodeWordItems, true);
        break;
      case 'd':
        out += re2_class(kDigitItems, false);
        break;
      case 'D':
        out += re2_class(kDigitItems, true);
        break;
      case 's':
        out += re2_class(kUnicodeSpaceItems, false);
        break;
      case 'S':
        out += re2_class(kUnicodeSpaceItems, true);
        break;
      default:
        out.append(s.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>, std::string> compile_search_pattern(std::string_view text,
                                                                            std::int64_t max_mem) {
  re2::RE2::Options options;
  options.set_max_mem(max_mem);
  options.set_log_errors(false);
  const std::string unicode = unicode_shorthands(text);
  auto compiled = std::make_shared<const re2::RE2>(unicode, options);
  if (compiled->ok()) return std::shared_ptr<const re2::RE2>(std::move(compiled));
  // The message names the pattern as the model wrote it, not the spelled-out form.
  const re2::RE2 as_written(text, options);
  return zz::err(as_written.ok() ? compiled->error() : as_written.error());
}

// Each line is tested alone, but finding the candidate lines by one search over the whole
// text is much faster. That search must match wherever a line matches alone, at the same
// place, so that the leftmost match in the text starts in the first line that can match:
// - A pattern without anchors qualifies as it is: every other assertion judges a line's edges
//   the same inside the text (a line feed, or the carriage return cut off before it, is never a
//   word character).
// - With ^ or $, the same pattern in multi-line mode qualifies, where ^ and $ also hold at line
//   feeds; but $ does not hold before the carriage return of CR LF, so only for texts without
//   one. \A, \z, or a flag turned off (which could turn multi-line mode off) rule it out.
// These tests on the pattern's text are conservative: "[^a]" or "\$" also count as anchors.
Candidates candidate_pattern(const re2::RE2& pattern) {
  Candidates c;
  const std::string& text = pattern.pattern();
  if (text.find("\\A") != std::string::npos || text.find("\\z") != std::string::npos) return c;
  if (text.find_first_of("^$") == std::string::npos) {
    c.pattern = &pattern;
    return c;
  }
  if (clears_a_flag(text)) return c;
  c.own = std::make_unique<re2::RE2>("(?m)" + text, pattern.options());
  if (!c.own->ok()) return {};
  c.pattern = c.own.get();
  c.need_no_cr = text.find('$') != std::string::npos;
  return c;
}

namespace {

// Shorter texts would find so many candidate lines that the whole-text search does better.
constexpr std::size_t kMinLiteral = 3;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The index after the group or class that opens at s[i]; escapes and classes inside are
// stepped over whole.
std::size_t skip_class(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '^') ++j;
  if (j < s.size() && s[j] == ']') ++j;  // a leading ] is a member
  while (j < s.size() && s[j] != ']') {
    if (s[j] == '\\') {
      j = escape_end(s, j);
    } else if (s[j] == '[' && j + 1 < s.size() && s[j + 1] == ':') {
      const std::size_t close = s.find(":]", j + 2);
      j = close == std::string_view::npos ? s.size() : close + 2;
    } else {
      ++j;
    }
  }
  return std::min(j + 1, s.size());
}

std::size_t skip_group(std::string_view s, std::size_t i) {
  int depth = 0;
  std::size_t j = i;
  while (j < s.size()) {
    const char c = s[j];
    if (c == '\\') {
      j = escape_end(s, j);
      continue;
    }
    if (c == '[') {
      j = skip_class(s, j);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return j + 1;
    ++j;
  }
  return s.size();
}

// The end of a counted repetition "{n}", "{n,}" or "{n,m}" at s[i] == '{', or 0 when the
// brace is a plain character there.
std::size_t repetition_end(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  const std::size_t digits = j;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == digits) return 0;
  if (j < s.size() && s[j] == ',') {
    ++j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  }
  return j < s.size() && s[j] == '}' ? j + 1 : 0;
}

// Whether `s` holds a '|' outside classes, groups and escapes.
bool has_top_level_bar(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i = escape_end(s, i);
    } else if (c == '[') {
      i = skip_class(s, i);
    } else if (c == '(') {
      i = skip_group(s, i);
    } else if (c == '|') {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

// The pattern inside the group that opens at b[i] and ends at b[end - 1], when every match of
// the branch matches it once at least: the group is closed, not left optional by what follows
// it (*, ?, a count from 0) and has one branch. Its opening (?:, (?P<name>, (?<name> or a
// flag list before a colon) is left out; a group of flags only has nothing inside.
std::optional<std::string_view> required_group(std::string_view b, std::size_t i, std::size_t end) {
  if (end > b.size() || end < i + 2 || b[end - 1] != ')') return std::nullopt;
  if (end < b.size()) {
    const char q = b[end];
    if (q == '*' || q == '?') return std::nullopt;
    if (q == '{' && repetition_end(b, end) != 0 && b[end + 1] == '0') {
      // "{0", "{00,3}": the count may be zero; "{05}" cannot be, but is read as zero too.
      return std::nullopt;
    }
  }
  std::string_view inner = b.substr(i + 1, end - 1 - (i + 1));
  if (!inner.empty() && inner[0] == '?') {
    if (inner.starts_with("?:")) {
      inner.remove_prefix(2);
    } else if (inner.starts_with("?P<") || inner.starts_with("?<")) {
      const std::size_t close = inner.find('>');
      if (close == std::string_view::npos) return std::nullopt;
      inner.remove_prefix(close + 1);
    } else {
      std::size_t k = 1;
      while (k < inner.size() &&
             (std::isalpha(static_cast<unsigned char>(inner[k])) != 0 || inner[k] == '-')) {
        ++k;
      }
      if (k >= inner.size() || inner[k] != ':') return std::nullopt;
      inner.remove_prefix(k + 1);
    }
  }
  if (has_top_level_bar(inner)) return std::nullopt;
  return inner;
}

// The end of the escape at b[i] (a backslash), and in `literal` the character it stands for
// when it is an escaped punctuation character; letters and digits are classes, assertions or
// codes, and their short forms run on past the two bytes: \pL, \x41, \101.
std::size_t escape_item_end(std::string_view b, std::size_t i, std::optional<char>& literal) {
  std::size_t end = escape_end(b, i);
  const char e = i + 1 < b.size() ? b[i + 1] : '\0';
  if (end == i + 2 && static_cast<unsigned char>(e) < 0x80 && !is_ascii_alnum(e) && e != '\n' &&
      e != '\r') {
    literal = e;
    return end;
  }
  auto more = [&](std::size_t most, auto part) {
    while (most-- > 0 && end < b.size() && part(b[end])) ++end;
  };
  if ((e == 'p' || e == 'P') && end == i + 2) more(1, [](char) { return true; });
  if (e == 'x' && end == i + 2) {
    more(2, [](char d) { return std::isxdigit(static_cast<unsigned char>(d)) != 0; });
  }
  if (e >= '0' && e <= '9') more(b.size(), [](char d) { return d >= '0' && d <= '9'; });
  return end;
}

// The bytes of the character at b[i], as its lead byte tells (cut at the end of b).
std::size_t character_bytes(std::string_view b, std::size_t i) {
  std::size_t n = 1;
  const auto lead = static_cast<unsigned char>(b[i]);
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  return std::min(n, b.size() - i);
}

// The longest run of plain characters in one top-level branch, or "" when it has none. A run
// inside a group that every match goes through counts as well.
std::string branch_literal(std::string_view b) {
  std::string best;
  std::string run;
  std::size_t last = 0;  // bytes of the run's last character, 0 when the last item was no literal
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last = 0;
  };
  std::size_t i = 0;
  while (i < b.size()) {
    const char c = b[i];
    const bool optional = c == '*' || c == '?' || (c == '{' && repetition_end(b, i) != 0);
    if (optional || c == '+') {
      // The item before is optional (drop it) or may repeat (keep it, but the run ends).
      if (optional && last > 0) run.resize(run.size() - last);
      end_run();
      i = c == '{' ? repetition_end(b, i) : i + 1;
      continue;
    }
    if (c == '\\') {
      std::optional<char> literal;
      i = escape_item_end(b, i, literal);
      if (literal) {
        run += *literal;
        last = 1;
      } else {
        end_run();
      }
      continue;
    }
    if (c == '[') {
      end_run();
      i = skip_class(b, i);
      continue;
    }
    if (c == '(') {
      end_run();
      const std::size_t end = skip_group(b, i);
      if (const auto inner = required_group(b, i, end)) {
        std::string inside = branch_literal(*inner);
        if (inside.size() > best.size()) best = std::move(inside);
      }
      i = end;
      continue;
    }
    if (c == '.' || c == '^' || c == '$' || c == '{' || c == '}' || c == '\n' || c == '\r' ||
        c == ')') {
      end_run();
      ++i;
      continue;
    }
    // One whole character, so that a quantifier after it drops all of its bytes.
    const std::size_t n = character_bytes(b, i);
    run.append(b.substr(i, n));
    last = n;
    i += n;
  }
  end_run();
  return best;
}

}  // namespace

namespace {

// A flag group that may turn case folding on (or off and on again), anywhere: it may reach
// what follows it. Named groups and flags without 'i' leave the bytes as written.
bool may_fold_case(std::string_view s) {
  for (std::size_t at = s.find("(?"); at != std::string_view::npos; at = s.find("(?", at + 1)) {
    for (std::size_t j = at + 2; j < s.size() && s[j] != ':' && s[j] != ')'; ++j) {
      if (s[j] == '<' || s[j] == 'P') break;
      if (s[j] == 'i') return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> required_literals(std::string_view s) {
  // Quoted text is not read here.
  if (may_fold_case(s) || s.find("\\Q") != std::string_view::npos) return {};
  std::vector<std::string_view> branches;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i = escape_end(s, i);
    } else if (c == '[') {
      i = skip_class(s, i);
    } else if (c == '(') {
      i = skip_group(s, i);
    } else if (c == '|') {
      branches.push_back(s.substr(start, i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  branches.push_back(s.substr(start));
  if (branches.size() > kMaxRequiredLiterals) return {};
  std::vector<std::string> out;
  for (const std::string_view b : branches) {
    std::string lit = branch_literal(b);
    if (lit.size() < kMinLiteral) return {};
    if (std::find(out.begin(), out.end(), lit) == out.end()) out.push_back(std::move(lit));
  }
  return out;
}

}  // namespace zz::tools
