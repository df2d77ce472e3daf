// Small helpers the guard's table tests use to write shell text: a mark replaced throughout,
// and a text as one single-quoted word.
#pragma once

#include <string>
#include <string_view>

namespace zz::approvals::testing {

inline std::string replace_all(std::string text, std::string_view mark, std::string_view with) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
  return text;
}

// `text` as one single-quoted shell word.
inline std::string single_quoted(std::string_view text) {
  return "'" + replace_all(std::string(text), "'", "'\\''") + "'";
}

}  // namespace zz::approvals::testing
