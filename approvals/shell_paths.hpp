// Helpers the command table and the judges share; internal to the approvals library.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "shell/eval/paths.hpp"
#include "shell/expand/expander.hpp"

namespace zz::approvals {

using shell::normalise;

// Where `find`'s roots begin: past its leading -H, -L, -P, -Olevel and -D options.
inline std::size_t find_roots_start(std::span<const shell::Word> args) {
  std::size_t k = 0;
  while (k < args.size()) {
    const std::string& v = args[k].value;
    if (v == "-H" || v == "-L" || v == "-P" || v.starts_with("-O")) {
      ++k;
    } else if (v == "-D") {
      k += 2;
    } else {
      break;
    }
  }
  return k;
}

// git's own options before its subcommand that take the next word as their value (besides `-c`
// and `-C`, which each reader takes in its own way).
inline bool git_option_takes_value(std::string_view v) {
  static constexpr std::array<std::string_view, 5> kValues = {
      "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};
  return v.find('=') == std::string_view::npos &&
         std::find(kValues.begin(), kValues.end(), v) != kValues.end();
}

// An expression that holds, outside any `-o`, `,` or negation, a name test whose pattern does
// not match every name.
inline bool filtered_by_name(std::span<const shell::Word> expr) {
  static constexpr std::array<std::string_view, 10> kNameTests = {
      "-name",       "-iname", "-path",   "-ipath", "-wholename",
      "-iwholename", "-regex", "-iregex", "-lname", "-ilname"};
  bool filtered = false;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    const shell::Word& w = expr[i];
    if (w.unknown) return false;
    const std::string& v = w.value;
    if (v == "-o" || v == "-or" || v == "," || v == "(" || v == ")") return false;
    if (v == "-delete") return filtered;  // what comes after runs on files deleted already
    if (std::find(kNameTests.begin(), kNameTests.end(), v) == kNameTests.end()) continue;
    const bool negated = i > 0 && (expr[i - 1].value == "!" || expr[i - 1].value == "-not");
    if (i + 1 >= expr.size() || expr[i + 1].unknown) return false;
    const std::string& pattern = expr[i + 1].value;
    const bool everything = pattern.empty() ||
                            pattern.find_first_not_of("*") == std::string::npos ||
                            pattern == ".*" || pattern == ".*.*";
    if (!negated && !everything) filtered = true;
    ++i;
  }
  return filtered;
}

}  // namespace zz::approvals
