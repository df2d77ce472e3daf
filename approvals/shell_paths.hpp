// Helpers the shell reading's sources share; internal to the approvals library.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/shell_expand.hpp"
#include "platform/os/paths.hpp"

namespace zz::approvals::shell {

// The absolute path `path` names with "." and ".." resolved as text; ".." at the root stays there.
inline std::string normalise(std::string_view path) {
  std::vector<std::string_view> parts;
  for (const std::string_view part : platform::os::path_components(path)) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const auto& p : parts) {
    out.push_back('/');
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Where `find`'s roots begin: past its leading -H, -L, -P, -Olevel and -D options.
inline std::size_t find_roots_start(std::span<const Word> args) {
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

}  // namespace zz::approvals::shell
