// Paths as the reading works them out, as text: no file is looked at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os/paths.hpp"

namespace zz::shell {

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

}  // namespace zz::shell
