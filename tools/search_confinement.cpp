/*
 * Answers search_file's confinement question by delegating to the shared workspace path check.
 */
#include "tools/search_confinement.hpp"

#include "tools/workspace_path.hpp"

namespace zz::tools {

// For links, search_file passes the opened descriptor's real path, not the link's name.
bool SearchConfinement::allows(std::string_view real_path) const {
  return inside_any_root(allowed_, std::filesystem::path(std::string(real_path)));
}

}  // namespace zz::tools
