// fs_list: what a folder holds, one entry per line, one to three levels deep.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace zz::tools {

class FsListTool final : public Tool {
 public:
  static constexpr std::size_t kEntryLimit = 1000;
  static constexpr unsigned kMaxDepth = 3;

  ToolDefinition definition() const override;
  Result<ToolPreflight, std::string> preflight(const nlohmann::json& args,
                                               const ToolContext& ctx) const override;
  ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                     const platform::runtime::CancelToken& stop,
                     const ToolPreflight& approved) const override;
};

// Appends the entries of `folder` (level 1 = the listed folder) to `entries`, depth first, each
// folder's entries in name-byte order, folders with a trailing "/". Stops at the entry limit or
// when `stop` is cancelled; unreadable folders and entries are left out.
void walk_directory(const std::filesystem::path& base, const std::filesystem::path& folder,
                    unsigned level, unsigned max_depth, std::vector<std::string>& entries,
                    const platform::runtime::CancelToken& stop);

// Folder names that are listed but never entered (fs_list) or skipped whole (fs_search).
bool is_skipped_folder_name(std::string_view name);

}  // namespace zz::tools
