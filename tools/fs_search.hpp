// fs_search: the lines matching a regular expression in the text files under a folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace re2 {
class RE2;
}

namespace zz::tools {

class FsSearchTool final : public Tool {
 public:
  static constexpr std::size_t kMatchLimit = 500;
  static constexpr std::uint64_t kFileSizeLimit = 1024 * 1024;
  static constexpr std::size_t kNulProbe = 8192;
  static constexpr std::size_t kLineCut = 300;  // code points of a reported line
  // Memory the engine may use for the compiled pattern; bounds what a hostile pattern costs.
  static constexpr std::int64_t kPatternMemory = 1024 * 1024;
  // Levels of folders below the searched one that the walk enters. A level with entries still
  // to visit holds a descriptor open, so the bound keeps a hostile tree from taking the
  // program's open files; real trees are far shallower.
  static constexpr unsigned kMaxFolderDepth = 256;
  static constexpr std::size_t kNamedHardLinks = 20;

  ToolDefinition definition() const override;
  Result<ToolPreflight, std::string> preflight(const nlohmann::json& args,
                                               const ToolContext& ctx) const override;
  ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                     const platform::runtime::CancelToken& stop,
                     const ToolPreflight& approved) const override;
};

// What one search walks: the resolved root (link-free), the compiled pattern, the optional name
// suffix from `glob`, the run's stop token, the workspace roots the root is opened under, and
// the folders whose files may be read (a file whose real path lies outside all of them is
// skipped, so a link cannot lead the search out). `workers` bounds the threads that walk the
// tree, the calling one among them; 0 means one per core.
struct SearchJob {
  std::filesystem::path root;
  std::shared_ptr<const re2::RE2> pattern;
  std::optional<std::string> name_suffix;
  platform::runtime::CancelToken stop;
  std::vector<std::filesystem::path> workspace_roots;
  std::vector<std::filesystem::path> allowed_roots;
  unsigned workers = 0;
};

// What a search left out and why: folders it did not enter, files it did not read although
// they would have been searched.
struct SearchOmissions {
  std::size_t folders_too_deep = 0;       // more than kMaxFolderDepth levels below the searched one
  std::size_t folders_too_many_open = 0;  // EMFILE or ENFILE
  std::size_t folders_unreadable = 0;
  std::size_t files_too_many_open = 0;
  // Files with several hard links: one of the other links may lie outside the roots, so
  // reading one is a question for the user (fs_read asks). Shown names, in walk order, the
  // first kNamedHardLinks of them.
  std::vector<std::string> hard_linked;
  std::size_t hard_linked_count = 0;

  // The notes the result ends with, one per line: each in brackets, never holding ":<digits>:",
  // so none can be read as a matching line.
  std::vector<std::string> notes() const;
};

struct SearchOutput {
  std::vector<std::string> lines;
  SearchOmissions left_out;
};

// The matching lines "{name}:{line}: {text}" in walk order, at most kMatchLimit of them, with
// names shown as shown_path shows them. `open_error` (when given) receives the errno of a root
// that could not be opened.
SearchOutput run_search(const SearchJob& job, int* open_error = nullptr);

// `glob` with its leading "*" removed: "*.rs" -> ".rs".
std::string glob_name_suffix(std::string_view glob);

}  // namespace zz::tools
