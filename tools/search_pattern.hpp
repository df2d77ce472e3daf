// fs_search's patterns: compiling one with Unicode-aware shorthand classes, and the shortcut
// that finds candidate lines with one search over a whole text.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/result.hpp"

namespace zz::tools {

// RE2 reads \w, \d and \s (and \W, \D, \S) as ASCII classes; this spells them out as Unicode
// classes, outside bracket classes and inside them: \w is Alphabetic, marks, decimal digits,
// connector punctuation and the joiners; \d is Nd; \s is White_Space. A \W or \S inside a
// negated bracket class has no Unicode spelling without class intersection and stays as RE2
// reads it; so do \b and \B, which RE2 cannot express without look-around.
std::string unicode_shorthands(std::string_view pattern);

// Compiles `text` with default options (case-sensitive, no flag set) and `max_mem` as the
// engine's memory bound. The error is the engine's message for the pattern as written.
Result<std::shared_ptr<const re2::RE2>, std::string> compile_search_pattern(std::string_view text,
                                                                            std::int64_t max_mem);

// A pattern that finds, in a whole text, the leftmost place where a line can match alone, so
// that the lines before it need no test of their own. Null `pattern` when none qualifies;
// `need_no_cr` when it is exact only for texts without a carriage return.
struct Candidates {
  std::unique_ptr<re2::RE2> own;  // the multi-line variant, when one is needed
  const re2::RE2* pattern = nullptr;
  bool need_no_cr = false;
};
Candidates candidate_pattern(const re2::RE2& pattern);

// Texts of which every line the pattern matches holds at least one, exactly (case-sensitive
// bytes): one per branch of a top-level alternation, each the longest run of plain characters
// the branch cannot match without. Empty when the pattern's text shows no such set; it is
// read conservatively, so a pattern may get none although it has one.
constexpr std::size_t kMaxRequiredLiterals = 8;
std::vector<std::string> required_literals(std::string_view pattern);

}  // namespace zz::tools
