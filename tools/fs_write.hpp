// fs_write and fs_edit: the two tools that change files. Both preflights show a unified diff of
// the change (a summary for a file too large to diff, see kMaxCurrentTextBytes); both executes
// work again from the arguments and the file as it is then. Only regular files are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace zz::tools {

class FsWriteTool final : public StoppablePreflightTool {
 public:
  ToolDefinition definition() const override;
  ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                     const platform::runtime::CancelToken& stop,
                     const ToolPreflight& approved) const override;

 protected:
  Result<ToolPreflight, std::string> preflight_until_stopped(
      const nlohmann::json& args, const ToolContext& ctx,
      const platform::runtime::CancelToken& stop) const override;
};

class FsEditTool final : public StoppablePreflightTool {
 public:
  ToolDefinition definition() const override;
  ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                     const platform::runtime::CancelToken& stop,
                     const ToolPreflight& approved) const override;

 protected:
  Result<ToolPreflight, std::string> preflight_until_stopped(
      const nlohmann::json& args, const ToolContext& ctx,
      const platform::runtime::CancelToken& stop) const override;
};

// `text` with each of exactly `count` non-overlapping occurrences of `old` replaced by `new`,
// left to right; an error text when `old` is empty or occurs another number of times.
Result<std::string, std::string> fs_edit_replace(std::string_view text, std::string_view old_text,
                                                 std::string_view new_text, std::uint64_t count);

}  // namespace zz::tools
