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

}  // namespace zz::approvals
