// HTML to readable plain text for web_fetch: drop non-text elements and comments, break lines at
// block ends, strip the remaining tags, decode six entities, tidy white space. No parser and no
// tree: a fixed sequence of linear-time regular-expression replacements.
#pragma once

#include <string>
#include <string_view>

namespace zz::tools {

// `html` must be valid UTF-8 (the caller decodes lossily first). Never fails.
std::string html_to_text(std::string_view html);

}  // namespace zz::tools
