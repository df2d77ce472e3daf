// What fs_search reports of the places of its walk: the folders by name from the root, the
// lines a file gives, and why a place was left out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fs_search.hpp"

namespace zz::tools::search {

// Why a place of the walk was left out; each one is a place in the walk order, so only those
// the search reached before its limit are told.
enum class Omission : unsigned char {
  none,
  folder_too_deep,
  folder_too_many_open,
  folder_unreadable,
  file_too_many_open,
  file_hard_links,
};

// The lines one file contributes, at most the limit; or what was left out at its place.
struct FileLines {
  std::vector<std::string> lines;
  Omission omission = Omission::none;
  std::string name;  // the shown name of a file left out for its hard links
  bool full() const { return lines.size() >= FsSearchTool::kMatchLimit; }
};

// One folder below the walk's root: its name and its parent's node (null right below the
// root). The walk keeps one name per level, not a path per level; a path is put together only
// for a file that is reported, or where a folder's real path must be looked at.
struct FolderNode {
  std::shared_ptr<const FolderNode> parent;
  std::string name;  // raw bytes
};

// The real path of a folder of the walk, from the real path of the walk's root.
std::string real_path_of_folder(std::string_view root_real, const FolderNode* node);

// The name a file's lines are reported under, put together at its first reported line.
class ReportedName {
 public:
  ReportedName(const FolderNode* folder, std::string_view name) : folder_(folder), name_(name) {}
  const std::string& get();

 private:
  const FolderNode* folder_;
  std::string_view name_;
  std::string value_;
  bool built_ = false;
};

}  // namespace zz::tools::search
