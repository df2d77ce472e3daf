// fs_search's scan of one text: the lines a pattern matches, each reported with its number.
#pragma once

#include <string_view>

#include "tools/search_matcher.hpp"
#include "tools/search_places.hpp"

namespace zz::tools::search {

// Adds the lines of `t` the matcher matches to `out` under `name`, until `out` is full. With
// literals, only the lines holding one are tested; else a whole-text search for candidates
// skips the lines that cannot match, falling back to each line when matches span lines.
void search_text(const Matcher& m, FileLines& out, ReportedName& name, std::string_view t);

}  // namespace zz::tools::search
