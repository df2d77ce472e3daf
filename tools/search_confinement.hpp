// Which files a search may read: a file is read only when its real path lies under one of the
// allowed folders (the workspace roots, and the folder a call was approved for), so a link in
// the tree cannot lead the search out of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::tools {

class SearchConfinement {
 public:
  explicit SearchConfinement(std::vector<std::filesystem::path> allowed)
      : allowed_(std::move(allowed)) {}

  // True when `real_path` (absolute, link-free) equals an allowed folder or lies below one.
  bool allows(std::string_view real_path) const;

 private:
  std::vector<std::filesystem::path> allowed_;
};

}  // namespace zz::tools
