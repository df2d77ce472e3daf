// fs_read: a UTF-8 text file, whole (up to 256 KB) or as a window of lines. A read that would
// block (a procfs file) waits only until the stop.
#pragma once

#include <cstddef>

#include "tools/tool.hpp"

namespace zz::tools {

class FsReadTool final : public StoppablePreflightTool {
 public:
  // Largest file read without a window; also the cap on the returned text.
  static constexpr std::size_t kSizeLimit = 262144;
  // A NUL among the first this many bytes marks a file as binary.
  static constexpr std::size_t kBinaryProbe = 8192;

  ToolDefinition definition() const override;
  ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                     const platform::runtime::CancelToken& stop,
                     const ToolPreflight& approved) const override;

 protected:
  Result<ToolPreflight, std::string> preflight_until_stopped(
      const nlohmann::json& args, const ToolContext& ctx,
      const platform::runtime::CancelToken& stop) const override;
};

}  // namespace zz::tools
