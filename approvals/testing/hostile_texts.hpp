// Hostile command texts of one shell argument's size, shared by the guard's tests and its
// benchmark so both measure the same inputs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zz::approvals::testing {

// The longest text one shell argument holds (MAX_ARG_STRLEN, less its closing NUL): the guard
// reads texts up to this, and asks at once about longer ones, which never run as they stand.
inline constexpr std::size_t kShellArgument = 128 * 1024 - 1;

// `text` with `unit` appended as often as it fits within `size`.
inline std::string grown(std::string text, std::string_view unit,
                         std::size_t size = kShellArgument) {
  while (text.size() + unit.size() <= size) text += unit;
  return text;
}

inline std::string eval_chain() { return grown("", "eval "); }

inline std::string nested_eval_then_words() {
  std::string nested;
  for (int i = 0; i < 31; ++i) nested += "eval ";
  return grown(std::move(nested), "word ");
}

inline std::string brace_pairs() { return grown("echo ", "{a,b}"); }

inline std::string deep_substitutions() { return grown("", "$("); }

}  // namespace zz::approvals::testing
