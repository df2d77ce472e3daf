/*
 * Assembles the registry of tools for a run, creating new tool objects on each call. Six tools are
 * registered unconditionally, then the settings and the desktop pointer decide on the other two.
 */
#include "app/settings/tool_set.hpp"

#include <utility>

#include "tools/fs_list.hpp"
#include "tools/fs_read.hpp"
#include "tools/fs_search.hpp"
#include "tools/fs_write.hpp"
#include "tools/shell_exec.hpp"
#include "tools/web_fetch.hpp"

namespace zz::app::settings {

tools::ToolRegistry build_tool_set(const AppSettings& settings,
                                   std::shared_ptr<platform::desktop::ComputerState> desktop) {
  tools::ToolRegistry r;
  r.register_tool(std::make_shared<tools::FsReadTool>());
  r.register_tool(std::make_shared<tools::FsListTool>());
  r.register_tool(std::make_shared<tools::FsSearchTool>());
  r.register_tool(std::make_shared<tools::FsWriteTool>());
  r.register_tool(std::make_shared<tools::FsEditTool>());
  r.register_tool(std::make_shared<tools::WebFetchTool>());
  if (settings.shell.enabled) r.register_tool(std::make_shared<tools::ShellTool>(settings.shell));
  // Both conditions must hold: with the computer enabled but a null desktop, the tool is left out
  // without an error.
  if (settings.computer.enabled && desktop != nullptr) {
    r.register_tool(
        std::make_shared<computer_use::ComputerTool>(std::move(desktop), settings.computer));
  }
  return r;
}

}  // namespace zz::app::settings
