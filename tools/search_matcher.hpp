// fs_search's matcher: the pattern every worker tests lines with, and the literals that let a
// search pass most files over at memchr speed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/search_pattern.hpp"

namespace zz::tools::search {

// What every worker shares, read-only.
struct Matcher {
  const re2::RE2& pattern;
  // The pattern that finds candidate lines in a whole text, or null when each line is tested
  // on its own.
  const re2::RE2* candidates;
  bool candidates_need_no_cr;  // only exact for texts without a carriage return
  // Texts one of which every matching line holds; when known, only the lines holding one are
  // tested, and finding them is a plain byte search.
  std::vector<std::string> literals;
  // Each literal's rarest byte and where it sits, for the quick look whether a file holds any.
  std::vector<std::pair<std::size_t, char>> rare;
  // A file that holds none of the literals is done without further work, unless a literal holds
  // U+FFFD, which a replaced invalid sequence could make up.
  bool literals_rule_out = false;
};

Matcher make_matcher(const re2::RE2& pattern, const Candidates& candidates);

// True when `t` holds one of the matcher's literals: a memchr for each literal's rarest byte,
// then a compare where it is found.
bool holds_a_literal(const Matcher& m, std::string_view t);

}  // namespace zz::tools::search
